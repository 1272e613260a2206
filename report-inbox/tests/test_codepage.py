"""The code page told from a report's bytes, on a table of texts as Windows of
several languages write them."""
import pytest

from inbox import codepage

TEXTS = [
    # (code page written in, text)
    ("cp1251", "Не работает печать при выборе принтера"),
    ("cp932", "印刷ができません。プリンターを選ぶと止まります"),
    ("cp936", "打印时程序崩溃了，请帮忙看看"),
    ("cp1250", "Nie działa drukowanie, zażółć gęślą jaźń"),
    ("cp1254", "Yazdırma çalışmıyor, lütfen yardım edin"),
    ("cp1252", "Le programme a planté à l'ouverture, désolé"),
    ("cp1253", "Δεν λειτουργεί η εκτύπωση όταν επιλέγω εκτυπωτή"),
]


@pytest.mark.parametrize("written_in, text", TEXTS)
def test_the_code_page_is_told_from_the_bytes(written_in, text):
    header = f'user="X"; version="1.0"; usertext="{text}"; name="clientfile"; filename="C:\\\\feed.zip"'
    data = (header + "\r\n[User]\r\nUserInput=" + text + "\r\nName=X\r\n[Versions]\r\nWinver=Windows XP\r\n")
    assert codepage.detect(data.encode(written_in)) == written_in


def test_text_that_does_not_tell_is_read_in_the_deployments_code_page():
    assert codepage.detect(b"It froze") == "cp1252"
    assert codepage.detect(b"It froze", "cp1251") == "cp1251"
    assert codepage.detect(b"") == "cp1252"
    assert codepage.decode(b"\x81", "cp1252") == "\ufffd"  # undefined there


def test_a_long_log_is_told_from_its_words_with_8_bit_bytes():
    """The detection reads a bounded part of the words that hold 8-bit bytes,
    wherever they stand: after a megabyte of ASCII, and in a long log that
    holds nothing else."""
    ascii_lines = "10:22:31 client started, settings read\r\n" * 25000
    line = "10:22:35 Не удалось сохранить файл, ошибка записи на диск\r\n"
    assert codepage.detect((ascii_lines + line).encode("cp1251")) == "cp1251"
    assert codepage.detect((line * 20000).encode("cp1251")) == "cp1251"


@pytest.mark.parametrize("data, codepage_name, text", [
    (b"plain text\r\n", "cp1252", "plain text\r\n"),
    (bytearray(b"plain"), "cp932", "plain"),
    (b"\xcf\xf0\xe8", "cp1251", "\u041f\u0440\u0438"),
    (b"abc", "cp037", "/\u00c2\u00c4"),  # a deployment's code page that is no ANSI one reads ASCII its own way
])
def test_text_is_read_in_its_code_page(data, codepage_name, text):
    assert codepage.decode(data, codepage_name) == text
