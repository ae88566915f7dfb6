/*
 * Checks that decode_dicom_text turns stored bytes and the name of their character set into UTF-8.
 * The first table spells the expected bytes as escapes and covers odd input as well; the second
 * compares whole names with readable literals, which needs this source to be compiled as UTF-8.
 */
#include "dicom_engine/sources/charset.h"

#include <gtest/gtest.h>

namespace qv::sources {
namespace {

TEST(DecodeText, CharacterSets) {
    struct Case {
        // Built from plain literals, these strings would end at a NUL byte; a case that holds one
        // needs an explicit length.
        std::string charset, bytes, expected;
    };
    // A backslash separates several sets, and an empty first value still lets the second decode
    // the text. Bytes that cannot be decoded become U+FFFD, EF BF BD in UTF-8, instead of an
    // error: a lone lead byte after x, or a byte above ASCII in an unknown set.
    const Case cases[] = {
        {"ISO_IR 100", "\xE9", "\xC3\xA9"},
        {"\\ISO_IR 100", "\xE9", "\xC3\xA9"},
        {"ISO_IR 101", "\xB1", "\xC4\x85"},
        {"ISO_IR 192", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"ISO_IR 192", "x\xC3", "x\xEF\xBF\xBD"},
        {"GB18030", "\xD6\xD0", "\xE4\xB8\xAD"},
        {"ISO_IR 6", "abc", "abc"},
        {"NO SUCH SET", "\xE9", "\xEF\xBF\xBD"},
        // Code extensions: the escape sequences that designate the sets are no characters.
        {"\\ISO 2022 IR 149", "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf",
         "Hong^Gildong=\xe6\xb4\xaa^\xe5\x90\x89\xe6\xb4\x9e=\xed\x99\x8d^\xea\xb8\xb8\xeb\x8f\x99"},
        {"\\ISO 2022 IR 58", "Zhang^XiaoDong=\x1b$)A\xd5\xc5^\x1b$)A\xd0\xa1\xb6\xab=",
         "Zhang^XiaoDong=\xe5\xbc\xa0^\xe5\xb0\x8f\xe4\xb8\x9c="},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_dicom_text(c.bytes, c.charset), c.expected) << c.charset;
}

// Patient names as each system's converter must read them, the same on Linux (iconv) and on Windows
// (the system's code pages): a name stored in the set of its country, and what a person reads.
TEST(DecodeText, NamesOfEveryScriptReadTheSameOnEverySystem) {
    struct Case {
        const char* script;
        std::string charset, bytes, expected;
    };
    // The Korean name gives its escape once before ^ and not again after it, so the set must hold
    // across that delimiter, while the table above repeats it. In the Japanese name ;3ED is plain
    // ASCII by value and becomes two kanji only between its escapes.
    const Case cases[] = {
        {"Latin-1", "ISO_IR 100", "M\xfcller^J\xf6rg", "Müller^Jörg"},
        {"Latin-2", "ISO_IR 101", "Dvo\xf8\xe1k^Zden\xeck", "Dvořák^Zdeněk"},
        {"Cyrillic", "ISO_IR 144", "\xb8\xd2\xd0\xdd\xde\xd2^\xbf\xf1\xe2\xe0", "Иванов^Пётр"},
        {"Greek", "ISO_IR 126", "\xd0\xe1\xf0\xe1\xe4\xfc\xf0\xef\xf5\xeb\xef\xf2^\xcd\xdf\xea\xef\xf2",
         "Παπαδόπουλος^Νίκος"},
        {"Arabic", "ISO_IR 127", "\xe2\xc8\xc7\xe6\xea^\xe4\xe6\xd2\xc7\xd1", "قباني^لنزار"},
        {"Hebrew", "ISO_IR 138", "\xf9\xf8\xe5\xef^\xe3\xe1\xe5\xf8\xe4", "שרון^דבורה"},
        {"Thai", "ISO_IR 166", "\xca\xc1\xaa\xd2\xc2^\xe3\xa8\xb4\xd5", "สมชาย^ใจดี"},
        {"Japanese katakana", "ISO_IR 13", "\xd4\xcf\xc0\xde^\xc0\xdb\xb3", "ﾔﾏﾀﾞ^ﾀﾛｳ"},
        {"Japanese kanji and kana", "\\ISO 2022 IR 87",
         "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B",
         "Yamada^Tarou=山田^太郎=やまだ^たろう"},
        {"Korean", "\\ISO 2022 IR 149", "Hong^Gildong=\x1b$)C\xfb\xf3^\xd1\xce\xd4\xd7=\x1b$)C\xc8\xab^\xb1\xe6\xb5\xbf",
         "Hong^Gildong=洪^吉洞=홍^길동"},
        {"Chinese GB18030", "GB18030", "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab", "Wang^XiaoDong=王^小东"},
        {"Chinese GBK", "GBK", "Zhang^San=\xd5\xc5^\xc8\xfd\xb7\xe1", "Zhang^San=张^三丰"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_dicom_text(c.bytes, c.charset), c.expected) << c.script << " name in " << c.charset;
}

}  // namespace
}  // namespace qv::sources
