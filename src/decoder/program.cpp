// The helper program that decodes compressed DICOM pixels for the program, apart from it.
#include "imaging/dicom_decode.h"

int main() { return qv::imaging::decoder_main(); }
