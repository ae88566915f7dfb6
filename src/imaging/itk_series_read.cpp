// A list of files stacked into one image by ITK's series reader, in the array types the facade
// reads into.
#include <itkImageSeriesReader.h>

#include "imaging/itk_convert.h"

namespace qv::imaging::detail {

template <class T>
Image read_series_as(const std::vector<std::string>& names, itk::ImageIOBase* io) {
    auto reader = itk::ImageSeriesReader<Itk3<T>>::New();
    reader->SetImageIO(io);
    reader->SetFileNames(names);
    reader->Update();
    typename Itk3<T>::Pointer image = reader->GetOutput();
    return {AnyArray3(from_itk<T>(image)), geometry_of(*image)};
}

template Image read_series_as<std::int16_t>(const std::vector<std::string>&, itk::ImageIOBase*);
template Image read_series_as<std::uint16_t>(const std::vector<std::string>&, itk::ImageIOBase*);
template Image read_series_as<std::int32_t>(const std::vector<std::string>&, itk::ImageIOBase*);
template Image read_series_as<float>(const std::vector<std::string>&, itk::ImageIOBase*);
template Image read_series_as<double>(const std::vector<std::string>&, itk::ImageIOBase*);

}  // namespace qv::imaging::detail
