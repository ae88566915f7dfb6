#pragma once
// Finding CT volumes in what the user chooses: folder trees, single DICOM files, DICOMDIRs and ZIP
// or RAR archives (unpacked once into the import folder of the cases folder), and the header
// fields and key of a series. Every DICOM access goes through GDCM (the imaging layer's DICOM
// reader and GDCM's series listing), set up with the defaults of the Python image reader the
// program follows; discovery reads headers only, never pixel data.
//
// Paths handed out are texts (UTF-8), as the series listing gives them; paths taken in are
// filesystem paths.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "dicom_engine/sources/charset.h"
#include "imaging/itk.h"

namespace qv::http {
class Router;
}

namespace qv::sources {

namespace fs = std::filesystem;

// Fewest slices of a CT volume: files of one series, or frames of one file.
constexpr int MIN_SLICES = 20;
// Deepest folder level examined below the searched folder (which is level 0).
constexpr int MAX_DEPTH = 8;
// Subfolders the walk never enters, compared with the folder name in lower case.
inline const std::vector<std::string> SKIP_DIRS = {"captures", "cache",      "analyses",
                                                   "__macosx", "thumbnails", "reports"};
// Extensions (lower case) that mark an archive.
inline const std::vector<std::string> ARCHIVES = {".zip", ".rar"};
// The file types the open dialog for a CT file offers: (label, space-separated patterns).
struct FileType {
    std::string label;
    std::string patterns;
};
inline const std::vector<FileType> OPEN_TYPES = {
    {"DICOM, DICOMDIR or archive", "*.dcm *.dicom *.zip *.rar DICOMDIR *.*"}};
// Single files above this size (bytes, strictly greater) are probed for frames by the walk.
constexpr std::uintmax_t PROBE_SIZE = 5'000'000;

// Full paths of one series' files in the listing's slice order, or the one multi-frame file.
using Names = std::vector<std::string>;

// One loadable volume (its answer: to_json in sources/answers.h).
struct VolumeEntry {
    std::string path;            // folder of the series, or the multi-frame file itself
    int slices = 0;              // files of the series or frames of the file
    std::string date;            // Study Date of the first file by the date rule, "" when unknown
    std::string description;     // Series Description, else Study Description, else ""
    std::vector<std::int64_t> size;  // (columns, rows) of the first file; empty when unreadable
};

// The text of a path (UTF-8) and back.
inline std::string path_text(const fs::path& path) { return utf8_text(path); }
inline fs::path text_path(std::string_view text) { return path_from_utf8(text); }

// Series listing with the Python image reader's defaults (no series details, no recursion, no
// sequences): the series identifiers of the files lying directly in `folder`, in the listing's
// order, and the file names of one of them in slice order. Nothing for a path that is not a folder.
std::vector<std::string> series_ids(const fs::path& folder);
Names series_file_names(const fs::path& folder, const std::string& id);

// The file names of the largest series lying directly in `folder`; of equal-sized series the
// first listed wins. Empty when the folder holds no series.
Names series_in(const fs::path& folder);

// Volume entries of the folder tree under `root`, most slices first (stable: walk order among
// equals). Only the largest series of each folder is offered.
std::vector<VolumeEntry> find_volumes(const fs::path& root);

// The file names of the one series to load for `path` (a folder or a file). May be empty; never
// throws for a path that does not exist.
Names read_names(const fs::path& path);

// The answer for a series with a file that the bounded DICOM check refuses or that holds no pixels.
inline const std::string DAMAGED_CT = "This CT is damaged: a slice is incomplete.";

// Whether the named files can be handed to the DICOM library for their pixels: each passes the
// bounded check (see dicom_check.h) and holds pixel data as long as its grid, and each compressed
// one decodes in the helper program (imaging/dicom_decode.h), whose failure to start is thrown. `not_dicom` for no
// names or one name that is no DICOM file at all (a lone file that `reader_for` gives another
// reader counts as whole, left to that reader); `samples` the pixel samples the headers claim
// (rows x columns x frames x samples per pixel, summed over the files) when whole.
struct Readable {
    enum Verdict { whole, not_dicom, damaged } verdict = whole;
    std::uint64_t samples = 0;
    // SHA-1 hex of each file's Series and SOP Instance UIDs in the names' order, when whole and
    // DICOM ("" otherwise): another series copied over the same names, sizes and times differs here.
    std::string identity;
};
Readable readable(const Names& names);

// Reads the named files into one image through the reader `reader_for` picks for the first (voxels
// [z, y, x] in the nearest type of AnyArray3 that holds the stored values, and the grid: see
// imaging::read_image). Files that are not `readable` as a whole are refused with
// imaging::ImagingError before any reaches the library, as are several values per pixel; the
// reader's errors reach the caller as ImagingError.
imaging::Image read_image(const Names& names);

// The entry for `path` with `slices`, its header fields read from the file `first`.
VolumeEntry _describe(const fs::path& path, int slices, const fs::path& first);
// Frames in one file: the third size component, 1 for a two-dimensional image, 0 when no image
// reader can read its header.
int frame_count(const fs::path& path);
// The image reader for one file: the DICOM reader for a file that passes the bounded DICOM check
// (and, compressed, decodes in the helper program), else a MetaImage, NRRD or NIfTI reader that
// recognises the file; none when none may read it.
std::optional<imaging::ImageReader> reader_for(const fs::path& path);
// The header of one file (no pixel data) as the reader `reader_for` picks reads it. Throws
// imaging::ImagingError when no reader may read it or the reader fails.
imaging::ImageHeader file_header(const fs::path& path);
// The value of meta-data key `key` ("gggg|eeee", lower-case hexadecimal) decoded by the file's
// Specific Character Set (bytes that do not decode become U+FFFD), white space trimmed from both
// ends; "" when the header has no such text.
std::string _tag(const imaging::ImageHeader& header, const std::string& key);

// Date rule: exactly eight digits YYYYMMDD become YYYY-MM-DD; any other text is given back.
std::string _fmt_date(std::string_view text);

// Patient record of one file; "" where absent or unreadable.
struct Patient {
    std::string name, id, birth, study_date, modality, device;
};
// Reads the header of `path`; never throws: what could be read is kept, the rest stays "".
Patient read_patient(const fs::path& path);

// Series key: SHA-1 (40 lower-case hex digits) over the names sorted by code point, each fed as
// its UTF-8 bytes and a line feed. Depends on where the series lies, not on the order given.
std::string source_key(const Names& names);
// SHA-1 hex of the sorted file names, each with its size in bytes and its modification time; a file
// that cannot be looked at counts with size and time -1.
std::string content_key(const Names& names);

// ---- Archive unpacking -------------------------------------------------------------------------

// The unpack progress record: one for the whole process, written only by the thread that holds
// the unpack lock, read at any moment without it.
class Progress {
public:
    struct View {
        bool active = false;
        std::int64_t done = 0;     // bytes written so far
        std::int64_t total = 0;    // bytes expected
        std::string name;          // file name of the archive
    };
    View read() const;

    void start(const std::string& archive_name);   // active true, done 0, total 0, the name
    void set_total(std::int64_t bytes) { total_ = bytes; }
    void set_done(std::int64_t bytes) { done_ = bytes; }
    void add_done(std::int64_t bytes) { done_ += bytes; }
    void finish() { active_ = false; }

private:
    std::atomic<bool> active_{false};
    std::atomic<std::int64_t> done_{0}, total_{0};
    mutable std::mutex name_lock_;   // held by start() and read(), so a start is seen whole
    std::string name_;
};
extern Progress progress;

// One unpack at a time over the whole process. Plain, not re-entrant.
std::mutex& _unpack_lock();

// The import folder of a ZIP or RAR archive: "imports/<cleaned name>-<key>" in the cases folder,
// unpacked first when it holds no ".unpacked" marker yet. Errors: Refused bad_input for a damaged
// archive or a missing or failing RAR extractor, no_room for lack of room; file-system errors as
// they come. A failure leaves no work folder behind.
fs::path unpack(const fs::path& archive);
// The folder to search for `path`: the folder itself, the import folder of an archive (suffix in
// ARCHIVES, any letter case), else the folder that holds `path` (whether or not it exists).
fs::path unpacked_root(const fs::path& path);

// The archive key: the first eight hex digits of SHA-1 over "<resolved lower-case path>|<size>|
// <modification time in whole seconds>". Throws filesystem_error for a missing archive.
std::string archive_key(const fs::path& archive);
// The archive's file name without its last suffix, every run of characters other than word
// characters, "-", " ", "(" and ")" replaced by "_", trimmed; "archive" when nothing is left.
std::string cleaned_name(const fs::path& archive);

// Refused no_room when the volume holding the parent of `dest` has less than size x 1.1 + 500 MB free.
void need_room(const fs::path& dest, std::int64_t size);

// Extracts the ZIP file `src` into the existing, empty folder `dest`, keeping `progress` current.
// Refused bad_input "This ZIP file is damaged or not a ZIP file." for the reader's damage reports
// (and an entry that inflates past its stated size), bad_input "This archive is damaged (a file
// points outside it)." for an entry that would land outside `dest`.
void _unzip(const fs::path& src, const fs::path& dest);
// The relative path of one entry from its stored name bytes and general-purpose flags: cut at the
// first zero byte, "\" turned into "/", read as UTF-8 when flagged or valid, else as code page 720.
std::string _zip_name(std::string_view stored_name, std::uint16_t flags);

// ---- RAR extraction through an outside extractor ---------------------------------------------

// The extractor: the delivered UnRAR.exe in the program's "tools" folders, then WinRAR's UnRAR and
// 7-Zip's 7z.exe under each program-files folder, then (where the platform has them) "unrar" and
// "7z" on the search path. None when no candidate exists.
std::optional<fs::path> _rar_tool();
// Extracts the RAR archive `src` into the existing, empty folder `dest`, feeding `progress` once a
// second from the size of `dest`.
void _unrar(const fs::path& src, const fs::path& dest);
// Bytes in all files of the tree under `path` (links to folders not followed); 0 when missing.
std::int64_t _folder_size(const fs::path& path);

// Seconds the listing child may run before it is ended.
constexpr int LISTING_SECONDS = 120;

// ---- Volumes of a chosen input -----------------------------------------------------------------

// The volumes that a chosen folder, DICOM file, DICOMDIR or archive holds, at least one, most
// slices first. Refused bad_input with the sentence of the case when there is none; unpack's
// errors pass through.
std::vector<VolumeEntry> volumes_for(const fs::path& path);

// The module's router; this module answers no route of its own.
http::Router router();

// Switches the image library's warning display off for the process (done when the module is loaded).
void set_up();

}  // namespace qv::sources
