// Must not compile: ITK is visible to the imaging layer and the readers that link it, never to a unit
// that only links the program's libraries.
#include <itkImage.h>

int main() { return 0; }
