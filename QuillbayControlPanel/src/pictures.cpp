/*
 * Copies a bitmap resource pixel by pixel into a Qt image that no longer needs the bitmap handle.
 */
#include "pictures.h"

#include <vector>

#include "win/resources.h"

namespace quillbay {

QImage programBitmap(int number)
{
    win::HBITMAP bitmap = win::LoadBitmapA(nullptr, win::MAKEINTRESOURCEA(static_cast<win::WORD>(number)));
    if (!bitmap)
        return {};
    std::vector<win::DWORD> pixels;
    win::LONG width = 0;
    win::LONG height = 0;
    QImage image;
    if (win::bitmapPixels(bitmap, pixels, width, height) && width > 0 && height > 0) {
        image = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
        // The pixels lie row by row, and the top byte is set to 0xFF because Format_RGB32 expects
        // it.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, 0xFF000000u | pixels[static_cast<std::size_t>(y * width + x)]);
    }
    win::DeleteObject(bitmap);
    return image;
}

} // namespace quillbay
