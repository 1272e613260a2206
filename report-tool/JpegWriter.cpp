#include "JpegWriter.h"

#include <csetjmp>

#include <jpeglib.h>

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void OnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings go nowhere

}  // namespace

bool WriteJpeg(std::FILE* file, const JpegSource& source, int quality)
{
    if (!file || source.width <= 0 || source.height <= 0 ||
        source.rows.size() != static_cast<size_t>(source.height) ||
        (source.components != 1 && source.components != 3))
        return false;

    // Made before the jump point: a longjmp out of libjpeg (a failed write in
    // the middle of the rows) must not pass over a live object's destructor.
    std::vector<JSAMPROW> rows(source.rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = const_cast<JSAMPROW>(source.rows[i]);

    jpeg_compress_struct cinfo;
    ErrorManager error;
    cinfo.err = jpeg_std_error(&error.base);
    error.base.error_exit = OnError;
    error.base.emit_message = OnMessage;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(source.width);
    cinfo.image_height = static_cast<JDIMENSION>(source.height);
    cinfo.input_components = source.components;
    // The pixels stay as the picture holds them: libjpeg-turbo reads blue-green-red
    // directly, which gives the same file as turning each row around first.
    cinfo.in_color_space = source.components == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, FALSE);
    cinfo.density_unit = 1;  // dots per inch
    cinfo.X_density = 96;
    cinfo.Y_density = 96;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::ferror(file) == 0;
}
