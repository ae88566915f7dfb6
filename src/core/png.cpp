#include "core/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qv {

namespace {

void append_to_string(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

std::string encode(const std::uint8_t* pixels, std::size_t rows, std::size_t cols, int channels, int level) {
    if (rows == 0 || cols == 0) throw std::invalid_argument("a PNG needs at least one pixel");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) throw std::runtime_error("PNG encoder unavailable");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("PNG encoder unavailable");
    }
    std::string out;
    std::vector<png_bytep> row_pointers(rows);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding failed");
    }
    png_set_write_fn(png, &out, append_to_string, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(cols), static_cast<png_uint_32>(rows), 8,
                 channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (level >= 0) png_set_compression_level(png, level > 9 ? 9 : level);
    const std::size_t stride = cols * static_cast<std::size_t>(channels);
    for (std::size_t r = 0; r < rows; ++r) row_pointers[r] = const_cast<png_bytep>(pixels + r * stride);
    png_set_rows(png, info, row_pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string encode_png_grey(const Image2<std::uint8_t>& image, int level) {
    if (image.pixels.size() != image.rows * image.cols) throw std::invalid_argument("image size mismatch");
    return encode(image.pixels.data(), image.rows, image.cols, 1, level);
}

std::string encode_png_rgba(const std::uint8_t* rgba, std::size_t rows, std::size_t cols, int level) {
    return encode(rgba, rows, cols, 4, level);
}

std::string decode_png_rgba(const std::string& png, std::size_t& rows, std::size_t& cols) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        const std::string message = image.message;
        png_image_free(&image);
        throw std::runtime_error("not a readable PNG: " + message);
    }
    image.format = PNG_FORMAT_RGBA;
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        throw std::runtime_error("not a readable PNG: " + message);
    }
    rows = image.height;
    cols = image.width;
    return pixels;
}

}  // namespace qv
