#pragma once
// Text decoding of stored names: DICOM character sets and the code page of old ZIP entry names.
// Apart from sources.h, since it needs no image library (and so builds for the Windows tests).
#include <string>
#include <string_view>

namespace qv::sources {

// Decodes tag bytes stored in the DICOM character set `specific_character_set` (the value of
// (0008,0005), possibly several values joined by "\") into UTF-8; undecodable bytes become U+FFFD.
// An absent or unknown set reads the bytes as UTF-8.
std::string decode_dicom_text(std::string_view bytes, std::string_view specific_character_set);

// Code page 720 (DOS Arabic) to UTF-8, its eight unassigned bytes read as the C1 controls of the
// same number, so that every byte string reads.
std::string decode_cp720(std::string_view bytes);

}  // namespace qv::sources
