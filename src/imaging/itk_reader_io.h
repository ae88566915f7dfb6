#pragma once
// For units that still drive an ITK reader themselves: the ITK image IO of a reader the facade
// names (imaging/itk.h), new and unconfigured, so that the file goes to the reader the caller chose.
#include <itkImageIOBase.h>

#include "imaging/itk.h"

namespace qv::imaging {

itk::ImageIOBase::Pointer new_image_io(ImageReader reader);

}  // namespace qv::imaging
