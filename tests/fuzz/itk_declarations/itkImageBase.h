#pragma once
// The names the sources module's header declares its ITK readers with, for harnesses that compile
// the module's archive reader alone: Debian's ITK headers build with g++ only, and no harness
// calls those readers.
namespace itk {
template <unsigned int Dimension>
class ImageBase {
public:
    struct Pointer {};
};
}  // namespace itk
