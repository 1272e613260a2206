/*
 * Holds the root of every message-map chain and the lookup over it: FindEntry walks from the most
 * derived map through each base map, and OnCmdMsg calls the first WM_COMMAND handler found for an
 * id.
 */
#include "CmdTarget.h"

const MessageMap* CCmdTarget::GetThisMessageMap()
{
    static const MessageMapEntry entries[] = {{0, 0, HandlerKind::Message, nullptr}};
    static const MessageMap map = {nullptr, entries};
    return &map;
}

const MessageMap* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

const MessageMapEntry* CCmdTarget::FindEntry(UINT message, UINT id) const
{
    for (const MessageMap* map = GetMessageMap(); map; map = map->base) {
        // The search starts at the most derived map, so a derived entry for the same message and
        // id hides the base one.
        for (const MessageMapEntry* entry = map->entries; entry->message != 0; ++entry) {
            if (entry->message == message && (message != WM_COMMAND || entry->commandId == id))
                return entry;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT id)
{
    const MessageMapEntry* entry = FindEntry(WM_COMMAND, id);
    if (!entry)
        return FALSE;
    (this->*reinterpret_cast<void (CCmdTarget::*)()>(entry->handler))();
    return TRUE;
}
