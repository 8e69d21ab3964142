// The text of member names: what the bytes an archive stores as a name
// stand for, and when two names are one file. Both hold alike on Linux and
// Windows, so that a build installs as the same tree on either.
#pragma once

#include <string>
#include <string_view>

namespace quellvar::archive {

// True when text is UTF-8 as the standard has it: no overlong form, no
// surrogate, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

// A name as an archive stores it, in UTF-8: the Info-ZIP Unicode Path field
// (0x7075) among extra, the header's extra bytes, when it was made from
// these very bytes (its CRC-32 is theirs); else the bytes themselves when
// they are UTF-8, with the UTF-8 flag or without it (macOS and many Unix
// tools leave it out); else the bytes read as code page 437, as ZIP's note
// has it for every name without the flag.
std::string stored_name(std::string_view raw, std::string_view extra);

// The name a local header gives, in UTF-8, for the member the directory
// stores as directory_raw ("" when only an index names it): its Unicode Path
// field when that was made from the directory's name (some tools store a
// stand-in name in the local header, and the real one only there), else as
// stored_name reads the header. The two sides of a member must give the same
// text.
std::string local_name(std::string_view raw, std::string_view extra, std::string_view directory_raw);

// The key under which two paths name one file where letter case is ignored
// (NTFS, and so Windows, everywhere): each character of the Basic
// Multilingual Plane in its simple upper case, as NTFS's table has it;
// anything else as it is.
std::string case_key(std::string_view path);

}  // namespace quellvar::archive
