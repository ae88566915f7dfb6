#pragma once
// See itkImageBase.h beside this file.
namespace itk {
class ImageIOBase {
public:
    struct Pointer {};
};
}  // namespace itk
