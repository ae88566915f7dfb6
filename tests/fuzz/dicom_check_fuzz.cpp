// Any bytes through the bounded DICOM check; whatever passes it is then read as the program reads a
// user's file: listed by the DICOM library's series helper, its compressed pixels decoded apart
// first, then its header and pixels read by the steps ITK's DICOM reader takes over the same library
// (Debian's ITK headers build with g++ only, so its reader is followed here rather than called).
// None of it may crash or trip an assertion in this process; a decoder may end the process it
// decodes in apart. The program decodes apart in its helper program; the harness in a forked child
// of its own, since starting a program for every input would slow it a hundredfold, and the decode
// is the same.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include <gdcmDataSetHelper.h>
#include <gdcmImageHelper.h>
#include <gdcmImageReader.h>
#include <gdcmMediaStorage.h>
#include <gdcmReader.h>
#include <gdcmRescaler.h>
#include <gdcmSerieHelper.h>
#include <gdcmStringFilter.h>

#include "dicom_engine/sources/dicom_check.h"
#include "imaging/dicom_decode.h"
#include "scratch.h"

namespace {

// The series listing as the program sets it up, fed as it feeds it: the header of a file with
// pixel data, read up to the pixels.
class Listing : public gdcm::SerieHelper {
public:
    explicit Listing(const std::string& name) {
        SetUseSeriesDetails(false);
        CreateDefaultUniqueSeriesIdentifier();
        gdcm::Reader reader;
        reader.SetFileName(name.c_str());
        const gdcm::Tag pixel_data(0x7fe0, 0x0010);
        if (!reader.ReadUpToTag(pixel_data, {pixel_data})) return;
        gdcm::SmartPointer<gdcm::FileWithName> file = new gdcm::FileWithName(reader.GetFile());
        file->filename = name;
        (void)AddFile(*file);
        for (gdcm::FileList* files = GetFirstSingleSerieUIDFileSet(); files; files = GetNextSingleSerieUIDFileSet()) {
            if (files->empty()) continue;
            (void)CreateUniqueSeriesIdentifier((*files)[0]);
            OrderFileList(files);
        }
    }
};

// ITK's header read: the image, its pixel format and rescale, and every public element as text.
void read_header(const std::string& name) {
    gdcm::ImageHelper::SetForceRescaleInterceptSlope(true);
    gdcm::ImageReader reader;
    reader.SetFileName(name.c_str());
    if (!reader.Read()) return;
    const gdcm::Image& image = reader.GetImage();
    const gdcm::File& file = reader.GetFile();
    const gdcm::DataSet& data = file.GetDataSet();
    gdcm::Rescaler rescaler;
    rescaler.SetIntercept(image.GetIntercept());
    rescaler.SetSlope(image.GetSlope());
    rescaler.SetPixelFormat(image.GetPixelFormat());
    (void)rescaler.ComputeInterceptSlopePixelType();
    gdcm::MediaStorage storage;
    storage.SetFromFile(file);
    (void)image.GetSpacing();
    (void)image.GetOrigin();
    (void)image.GetDirectionCosines();
    gdcm::StringFilter text;
    text.SetFile(file);
    for (auto it = data.Begin(); it != data.End(); ++it) {
        const gdcm::Tag& tag = it->GetTag();
        const gdcm::VR vr = gdcm::DataSetHelper::ComputeVR(file, data, tag);
        if (vr & (gdcm::VR::OB | gdcm::VR::OF | gdcm::VR::OW | gdcm::VR::SQ | gdcm::VR::UN)) {
            if (tag.IsPublic() && vr != gdcm::VR::SQ && tag != gdcm::Tag(0x7fe0, 0x0010)) (void)it->GetByteValue();
        } else if (tag.IsPublic()) {
            (void)text.ToString(tag);
        }
    }
}

// The decode the program's helper runs, in a child process that the harness restarts, as the
// program restarts its helper: true when it decoded. The child decodes one file a request, so
// that the harness runs at its own pace; after a decode that failed it is ended with whatever the
// decoder left behind, and one that does not answer within 5 s is ended as the program ends a helper.
class Decoder {
public:
    // A child that ended leaves its pipe without a reader; writing to it must fail, not end the harness.
    Decoder() { std::signal(SIGPIPE, SIG_IGN); }
    ~Decoder() { stop(); }
    bool decodes(const std::string& name) {
        if (pid_ < 0 && !start(name)) return false;
        const char ask = 1;
        char answer = 0;
        if (::write(to_, &ask, 1) != 1) return stop(), false;
        pollfd wait{from_, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1 || ::read(from_, &answer, 1) != 1 || answer != 1) return stop(), false;
        return true;
    }

private:
    bool start(const std::string& name) {
        int to[2], from[2];
        if (::pipe(to) != 0) return false;
        if (::pipe(from) != 0) return ::close(to[0]), ::close(to[1]), false;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child ends as a helper would, on the signal itself: the fuzzer's handlers would
            // report its end as the harness's crash.
            for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) std::signal(sig, SIG_DFL);
            __sanitizer_set_death_callback(nullptr);
            ::close(to[1]);
            ::close(from[0]);
            char ask;
            while (::read(to[0], &ask, 1) == 1) {
                const char answer = qv::imaging::decode_dicom_file(name) ? 1 : 0;
                if (::write(from[1], &answer, 1) != 1) break;
            }
            ::_exit(0);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
        if (pid_ < 0) return stop(), false;
        return true;
    }
    void stop() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const qv::sources::DicomCheck check = qv::sources::check_dicom_bytes(bytes);
    if (!check.ok) return 0;
    static const std::string name = qv::fuzz::scratch("input.dcm").string();
    static Decoder decoder;
    if (!qv::fuzz::write_bytes(name, bytes.data(), bytes.size())) return 0;
    try {
        if (check.has_pixels) Listing listing(name);
    } catch (const std::exception&) {
    }
    // The program reads even the header of a compressed file only once it decoded apart: the
    // header read runs the JPEG 2000 decoder, which keeps a pool of threads for each frame it fails on.
    if (check.encapsulated && !decoder.decodes(name)) return 0;
    // It reads pixels only of a file with pixel data, and only as many as the room check allows.
    try {
        read_header(name);
        if (check.has_pixels && check.decoded_bytes <= (64u << 20)) (void)qv::imaging::decode_dicom_file(name);
    } catch (const std::exception&) {
    }
    return 0;
}
