// Series discovery, header fields and the series key.
#include "dicom_engine/sources/sources.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <gdcmReader.h>
#include <gdcmSerieHelper.h>

#include "core/files.h"
#include "core/standing.h"
#include "core/text.h"
#include "dicom_engine/sources/dicom_check.h"
#include "imaging/dicom_decode.h"

namespace qv::sources {

namespace {

// Switched off once when the module is loaded, for every later read in the process.
const bool warnings_switched_off = (set_up(), true);

bool is_skipped(const std::string& name) {
    const std::string lower = ascii_lower(name);
    if (std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), lower) != SKIP_DIRS.end()) return true;
    // Working folders of an unpack in progress; only this exact spelling is one.
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

// The series listing of the DICOM library, as SimpleITK's series queries set it up, fed only with
// the folder's regular files that pass the bounded check: the library's own folder scan would hand
// it every file (a file cut short ends the process inside it) and stops at the first entry that is
// neither file nor folder (a pipe, a broken link), dropping the slices listed after it. Series are
// grouped by Series Instance UID alone: ITK's default also splits by further details (series
// number, thickness, rows, columns), which cuts some series in two.
class Listing : public gdcm::SerieHelper {
public:
    explicit Listing(const fs::path& folder) {
        SetUseSeriesDetails(false);
        CreateDefaultUniqueSeriesIdentifier();
        std::vector<fs::path> files;
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code kind_error;
            if (it->is_regular_file(kind_error)) files.push_back(it->path());
        }
        // The files are checked and their headers read on several cores; they join the listing in
        // the folder's order, as one after another would.
        std::vector<DicomCheck> checks(files.size());
        std::vector<gdcm::SmartPointer<gdcm::FileWithName>> headers(files.size());
        run_standing(files.size(), [&](std::size_t i) {
            checks[i] = check_dicom_file(files[i]);
            if (checks[i].ok) headers[i] = header_of(files[i], checks[i]);
        });
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (headers[i])
                (void)AddFile(*headers[i]);
            else if (checks[i].ok)
                continue;
            else if (!checks[i].series_uid.empty())
                damaged_[checks[i].series_uid].push_back(path_text(files[i]));
            // A file damaged before it names a series belongs to none and is passed over, as the
            // series reader passes over every file it cannot read.
        }
    }
    // Series identifiers in the library's order (by identifier), with the series all of whose
    // files are damaged among them.
    std::vector<std::string> ids() {
        std::map<std::string, std::string> found;
        for (gdcm::FileList* files = GetFirstSingleSerieUIDFileSet(); files; files = GetNextSingleSerieUIDFileSet()) {
            if (files->empty()) continue;
            std::string id = CreateUniqueSeriesIdentifier((*files)[0]).c_str();
            found.emplace(trimmed(id), id);
        }
        for (const auto& [uid, names] : damaged_) found.emplace(uid, uid);
        std::vector<std::string> out;
        for (auto& [key, id] : found) out.push_back(std::move(id));
        return out;
    }
    // The files of series `id` in slice order; its damaged files follow, so that a reader of the
    // series meets them and refuses it, instead of reading a CT with slices missing (and its slice
    // spacing taken wrongly from the first and last positions).
    Names names(const std::string& id) {
        Names out;
        for (gdcm::FileList* files = GetFirstSingleSerieUIDFileSet(); files; files = GetNextSingleSerieUIDFileSet()) {
            if (files->empty() || CreateUniqueSeriesIdentifier((*files)[0]).c_str() != id) continue;
            OrderFileList(files);
            for (const auto& file : *files) out.push_back(file->filename);
            break;
        }
        if (auto damaged = damaged_.find(trimmed(id)); damaged != damaged_.end())
            out.insert(out.end(), damaged->second.begin(), damaged->second.end());
        return out;
    }

private:
    // The library's own AddFileName decodes each file's whole image only to keep its header: a
    // series of 450 slices would pass 320 MB through fresh memory before a slice is read. The
    // header up to the pixel data is all the grouping and ordering look at; files without an
    // image are left out, as the library leaves them out.
    static gdcm::SmartPointer<gdcm::FileWithName> header_of(const fs::path& path, const DicomCheck& check) {
        if (!check.has_pixels) return nullptr;
        gdcm::Reader reader;
        reader.SetFileName(path_text(path).c_str());
        const gdcm::Tag pixel_data(0x7fe0, 0x0010);
        if (!reader.ReadUpToTag(pixel_data, {pixel_data})) return nullptr;
        gdcm::SmartPointer<gdcm::FileWithName> file = new gdcm::FileWithName(reader.GetFile());
        file->filename = path_text(path);
        return file;
    }
    static std::string trimmed(std::string id) {
        while (!id.empty() && (id.back() == ' ' || id.back() == '\0')) id.pop_back();
        return id;
    }
    std::map<std::string, Names> damaged_;
};

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace

void set_up() { imaging::switch_off_warnings(); }

std::vector<std::string> series_ids(const fs::path& folder) {
    if (!is_folder(folder)) return {};
    return Listing(folder).ids();
}

Names series_file_names(const fs::path& folder, const std::string& id) {
    if (!is_folder(folder)) return {};
    return Listing(folder).names(id);
}

Names series_in(const fs::path& folder) {
    if (!is_folder(folder)) return {};
    // One scan of the folder answers every series; the identifiers and their files are the same as
    // a fresh scan per query would give.
    Listing listing(folder);
    const std::vector<std::string> ids = listing.ids();
    Names best;
    for (const auto& id : ids) {
        Names names = listing.names(id);
        if (names.size() > best.size()) best = std::move(names);
    }
    return best;
}

std::optional<imaging::ImageReader> reader_for(const fs::path& path) {
    using imaging::ImageReader;
    // Only a file that passes the bounded check reaches the DICOM library, which trusts the sizes a
    // file states and ends the process on a file that lies about them; a compressed one only once
    // the helper decoded it, since even the library's header read runs the JPEG 2000 decoder over
    // the frame, which keeps a pool of threads for every frame it fails on.
    if (const DicomCheck check = check_dicom_file(path); check.ok) {
        if (check.encapsulated && !imaging::decodes_apart({path_text(path)})) return std::nullopt;
        return ImageReader::dicom;
    }
    // Of the other formats, those whose readers report every failure as an exception; the rest
    // (PNG, JPEG, TIFF among them) may end the process on a damaged file and are not read.
    for (ImageReader other : {ImageReader::meta_image, ImageReader::nrrd, ImageReader::nifti})
        if (imaging::can_read(other, path)) return other;
    return std::nullopt;
}

namespace {

imaging::ImageReader chosen_reader(const fs::path& path) {
    const auto reader = reader_for(path);
    if (!reader) throw imaging::ImagingError("Unable to determine ImageIO reader for \"" + path_text(path) + "\"");
    return *reader;
}

}  // namespace

imaging::ImageHeader file_header(const fs::path& path) { return imaging::read_image_header(path, chosen_reader(path)); }

int frame_count(const fs::path& path) {
    try {
        const imaging::ImageInformation info = file_header(path).information;
        if (info.dimension > 2) return static_cast<int>(info.geometry.size[2]);
        return 1;
    } catch (const imaging::ImagingError&) {
        return 0;
    }
}

std::string _tag(const imaging::ImageHeader& header, const std::string& key) {
    const auto text = header.texts.find(key);
    if (text == header.texts.end()) return "";
    const auto charset = header.texts.find("0008|0005");
    return strip(decode_dicom_text(text->second, charset == header.texts.end() ? "" : charset->second));
}

std::string _fmt_date(std::string_view text) {
    if (text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
               std::string(text.substr(6, 2));
    }
    return std::string(text);
}

VolumeEntry _describe(const fs::path& path, int slices, const fs::path& first) {
    VolumeEntry entry;
    entry.path = path_text(path);
    entry.slices = slices;
    try {
        const imaging::ImageHeader header = file_header(first);
        entry.date = _fmt_date(_tag(header, "0008|0020"));
        entry.description = _tag(header, "0008|103e");
        if (entry.description.empty()) entry.description = _tag(header, "0008|1030");
        const unsigned dimensions = std::min(2u, header.information.dimension);
        for (unsigned i = 0; i < dimensions; ++i)
            entry.size.push_back(static_cast<std::int64_t>(header.information.geometry.size[i]));
    } catch (const imaging::ImagingError&) {
        // An unreadable first file keeps the fields read so far; the entry still stands.
    }
    return entry;
}

std::vector<VolumeEntry> find_volumes(const fs::path& root) {
    std::vector<VolumeEntry> found;
    struct Pending {
        fs::path folder;
        int level;
    };
    std::vector<Pending> stack{{root, 0}};
    while (!stack.empty()) {
        Pending here = std::move(stack.back());
        stack.pop_back();

        std::vector<fs::path> files;
        std::vector<std::string> subfolders;
        std::error_code error;
        fs::directory_iterator it(here.folder, error);
        if (error) continue;   // a folder that cannot be listed is passed over
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            std::error_code kind_error;
            const bool folder = it->is_directory(kind_error);
            if (folder) {
                // Links to folders are never entered, but they are not files either.
                if (!it->is_symlink(kind_error)) subfolders.push_back(path_text(it->path().filename()));
            } else {
                files.push_back(it->path());
            }
        }
        if (error) continue;

        // Subfolders entered later, in code-point order, each before the next one's turn.
        std::vector<std::string> entered;
        for (auto& name : subfolders)
            if (!is_skipped(name)) entered.push_back(std::move(name));
        std::sort(entered.begin(), entered.end());
        if (here.level < MAX_DEPTH) {
            for (auto name = entered.rbegin(); name != entered.rend(); ++name)
                stack.push_back({here.folder / text_path(*name), here.level + 1});
        }

        if (files.empty()) continue;
        const Names names = series_in(here.folder);
        if (names.size() >= static_cast<std::size_t>(MIN_SLICES)) {
            found.push_back(_describe(here.folder, static_cast<int>(names.size()), text_path(names.front())));
        } else if (names.size() <= 1) {
            for (const auto& file : files) {
                const std::string extension = ascii_lower(path_text(file.extension()));
                if (extension != ".dcm" && extension != ".dicom" && !extension.empty()) continue;
                // Not absorbed: a file that vanishes meanwhile fails the search.
                if (fs::file_size(file) <= PROBE_SIZE) continue;
                const int frames = frame_count(file);
                if (frames >= MIN_SLICES) found.push_back(_describe(file, frames, file));
            }
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const VolumeEntry& a, const VolumeEntry& b) { return a.slices > b.slices; });
    return found;
}

Names read_names(const fs::path& path) {
    std::error_code error;
    // Only a regular file is a file to read; a pipe or a device would hang the reader.
    if (fs::is_regular_file(path, error)) return {path_text(path)};
    Names own = series_in(path);
    if (own.size() >= static_cast<std::size_t>(MIN_SLICES)) return own;
    if (is_folder(path)) {
        auto entries = find_volumes(path);
        if (!entries.empty()) {
            const fs::path best = text_path(entries.front().path);
            if (!is_folder(best)) return {entries.front().path};
            return series_in(best);
        }
    }
    return own;
}

Readable readable(const Names& names) {
    Readable out;
    if (names.empty()) {
        out.verdict = Readable::not_dicom;
        return out;
    }
    // Checked on several cores, judged in order: the first file found wanting decides, as when they
    // were checked one after another.
    std::vector<DicomCheck> checks(names.size());
    run_standing(names.size(), [&](std::size_t i) { checks[i] = check_dicom_file(text_path(names[i])); });
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const DicomCheck& check = checks[i];
        // A lone file of another format that a safe reader takes is read by that reader.
        if (names.size() == 1 && !check.dicom && reader_for(text_path(name))) return out;
        if (!check.ok || !check.has_pixels) {
            // A lone file that is no DICOM file at all, or one without an image (a DICOMDIR), holds no
            // series; in a series, and damaged, it is a damaged slice.
            const bool no_image = !check.dicom || (check.ok && !check.has_pixels);
            out.verdict = names.size() == 1 && no_image ? Readable::not_dicom : Readable::damaged;
            return out;
        }
        out.samples += check.rows * check.columns * check.frames * check.samples;
    }
    std::string uids;
    for (const DicomCheck& check : checks) uids += check.series_uid + '\0' + check.instance_uid + '\n';
    out.identity = sha1_hex(uids);
    // Compressed pixels are decoded apart first: a decoder that fails on one ends only its helper.
    Names compressed;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (checks[i].encapsulated) compressed.push_back(names[i]);
    if (!imaging::decodes_apart(compressed)) out.verdict = Readable::damaged;
    return out;
}

imaging::Image read_image(const Names& names) {
    if (names.empty()) throw imaging::ImagingError("No file names to read.");
    if (readable(names).verdict != Readable::whole)
        throw imaging::ImagingError("The files are no complete DICOM series.");
    return imaging::read_image(names, chosen_reader(text_path(names.front())));
}

Patient read_patient(const fs::path& path) {
    Patient patient;
    try {
        const imaging::ImageHeader header = file_header(path);
        auto tag = [&](const char* key) { return _tag(header, key); };
        std::string name = tag("0010|0010");
        std::replace(name.begin(), name.end(), '^', ' ');
        patient.name = strip(name);
        patient.id = tag("0010|0020");
        patient.birth = _fmt_date(tag("0010|0030"));
        patient.study_date = _fmt_date(tag("0008|0020"));
        patient.modality = tag("0008|0060");
        patient.device = strip(tag("0008|0070") + " " + tag("0008|1090"));
    } catch (...) {
        // Whatever fails, the fields filled so far are the answer.
    }
    return patient;
}

std::string source_key(const Names& names) {
    Names sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::string fed;
    for (const auto& name : sorted) {
        // A byte that is no part of valid UTF-8 stands for a character UTF-8 cannot encode: "?".
        for (std::size_t i = 0; i < name.size();) {
            const std::size_t start = i;
            if (decode_utf8(name, i).valid) {
                fed.append(name, start, i - start);
            } else {
                fed.push_back('?');
                i = start + 1;
            }
        }
        fed.push_back('\n');
    }
    return sha1_hex(fed);
}

std::string content_key(const Names& names) {
    Names sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::string fed;
    for (const auto& name : sorted) {
        std::error_code ec;
        const fs::path path = text_path(name);
        const auto size = fs::file_size(path, ec);
        const long long bytes = ec ? -1 : static_cast<long long>(size);
        const auto time = fs::last_write_time(path, ec);
        const long long ticks = ec ? -1 : static_cast<long long>(time.time_since_epoch().count());
        fed += name + '\0' + std::to_string(bytes) + '\0' + std::to_string(ticks) + '\n';
    }
    return sha1_hex(fed);
}

}  // namespace qv::sources
