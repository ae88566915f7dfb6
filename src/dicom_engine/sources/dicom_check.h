#pragma once
// A bounded check of one DICOM file, run before any file of the user's reaches the DICOM library.
// The library trusts what a file states (element lengths, the pixel grid) and, built with its
// assertions on, ends the whole process on a file cut short or lying about its sizes; this check
// walks the file's elements itself, never reading or allocating beyond what the file holds.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::sources {

struct DicomCheck {
    // "DICM" after the preamble, or a bare data set as the library recognises one: the file means to
    // be DICOM
    bool dicom = false;
    bool ok = false;              // the file may be handed to the DICOM library
    std::string problem;          // why not, for the log; "" when ok
    // The Series Instance UID (trailing zero bytes and spaces cut) when the walk got past it, even
    // in a file that fails later: a slice cut short is still known to belong to its series.
    std::string series_uid;
    // The SOP Instance UID of the file's own data set (trailing zero bytes and spaces cut).
    std::string instance_uid;
    bool has_pixels = false;      // a Pixel Data element at the top level
    bool encapsulated = false;    // compressed pixel data (fragments)
    std::uint64_t rows = 0, columns = 0, frames = 0, samples = 0, bits_allocated = 0;
    // Bytes of the decoded pixels the header's grid claims: rows x columns x frames x samples x
    // bytes per sample (whole bytes for 1-bit data). Native pixel data holds at least as many.
    std::uint64_t decoded_bytes = 0;
};

// Checks the bytes of a whole file: the 128-byte preamble and "DICM", then the file meta group in
// explicit little endian with every length inside the file and a transfer syntax the library
// decodes (a deflated data set is inflated, within a bound, and checked as inflated); or, without
// preamble, a bare data set beginning with group 0008 in little endian; every element of the data
// set (nested sequences included, to a bounded depth) inside the file or its item; Pixel Data inside
// the file and, for native transfer syntaxes, at least as long as the grid needs (bytes beyond it
// are never read); compressed fragments as items that end with the sequence delimiter.
DicomCheck check_dicom_bytes(std::string_view bytes);
// The same for a file, read in bounded pieces (pixel data is skipped, not read). A file that cannot
// be opened or is no regular file fails the check.
DicomCheck check_dicom_file(const std::filesystem::path& path);

// Deepest nesting of sequences the check follows; a deeper file fails it.
constexpr int MAX_SEQUENCE_DEPTH = 32;

}  // namespace qv::sources
