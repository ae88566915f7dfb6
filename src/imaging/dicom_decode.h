#pragma once
// Compressed DICOM pixels decoded where a decoder cannot take this process down. The DICOM library's
// decoders (JPEG, JPEG-LS, JPEG 2000, RLE) are built with their assertions on and end the process on
// codec headers that disagree with the DICOM header in ways no bounded check can list; and a JPEG 2000
// frame they fail on leaves its decoder behind, with one waiting thread per core and its buffers. So a
// compressed file is first decoded by a helper program, in a process of its own that ends after its
// files: only a file it decoded reaches the library in this process, whose decode of the same bytes
// then takes the same, sound path.
#include <string>
#include <vector>

namespace qv::imaging {

// The file name of the helper program, which lies beside the program's executable.
std::string decoder_name();

// Whether every file of `names` decodes, each read by the helper program as ITK's DICOM reader reads
// it (header, image, pixels). The files are shared among a few helpers that run at once; a helper
// that reports a failure, ends on a signal or runs past its time answers false. Throws
// std::runtime_error when the helper cannot be started.
bool decodes_apart(const std::vector<std::string>& names);

// Reads one DICOM file and decodes its pixels through the DICOM library as ITK's DICOM reader does:
// the image, its planar configuration, a palette, the rescale. False when the library reports a
// failure. A decoder's assertion ends the calling process: only the helper program calls this on
// files nothing has decoded before.
bool decode_dicom_file(const std::string& name);

// The helper program's whole work: the files named in the list whose path the environment holds
// under DECODE_LIST (UTF-8 names, each ended by a zero byte), decoded in order. 0 when all decoded,
// 1 when one did not (the rest are not tried), 2 without a list.
int decoder_main();
inline constexpr const char* DECODE_LIST = "QV_DECODE_LIST";

}  // namespace qv::imaging
