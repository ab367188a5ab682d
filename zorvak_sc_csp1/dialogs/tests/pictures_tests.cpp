// Dialog pictures: the JPEG decoder (colour, grey, truncated, refused sizes), the payment
// picture area, the PIN frame states, the chrome's colours and the PIN message boxes.
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "dialog_script.h"
#include "fake_services.h"
#include "win/dialoghost.h"
#include "win/testing/private_machine.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/dialog_pictures.h"
#include "zorvak/dialogs/pin_dialogs.h"

// after the headers above: it defines TRUE and FALSE
#include <jpeglib.h>

using namespace win;
using namespace zorvak::dialogs;
using namespace dialogtest;

namespace {

/// A JPEG of w x h pixels: red left half, blue right half (or a grey ramp).
std::vector<BYTE> makeJpeg(int w, int h, bool grey)
{
    // The steps keep libjpeg's order: error handler, create, destination, image description,
    // defaults, quality, then the rows. The handler comes first because creating the compressor
    // can already report an error through it.
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the memory itself and may replace it as
    // the data grows. `out` and `size` are therefore only final after jpeg_finish_compress, and
    // the buffer is the caller's to free.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set above. They also reset the quality, so
    // 95 has to follow them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * (grey ? 1 : 3));
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w; ++x) {
            if (grey) {
                // The ramp runs from 0 to 255 over the full width: at w = 600, column 60 gets 60 *
                // 255 / 599 = 25 and column 539 gets 229. The max keeps a picture one pixel wide
                // from dividing by zero.
                row[x] = static_cast<unsigned char>(x * 255 / std::max(1, w - 1));
            } else {
                const bool left = x < w / 2;
                row[3 * x] = left ? 220 : 10;
                row[3 * x + 1] = 20;
                row[3 * x + 2] = left ? 10 : 230;
            }
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<BYTE> bytes(out, out + size);
    std::free(out);
    return bytes;
}

/// Writes new dimensions into the frame header (SOF0) of a JPEG.
void patchDimensions(std::vector<BYTE>& jpeg, int w, int h)
{
    // After the two marker bytes come two of length and one of precision, so the height starts at
    // i + 5 and the width at i + 7, high byte first. 65500 is 0xFFDC and is written as FF, DC. The
    // bound keeps i + 8 inside the data.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<BYTE>(h >> 8);
            jpeg[i + 6] = static_cast<BYTE>(h);
            jpeg[i + 7] = static_cast<BYTE>(w >> 8);
            jpeg[i + 8] = static_cast<BYTE>(w);
            return;
        }
    }
    // FAIL returns from this function only; the calling test goes on with the bytes unchanged.
    FAIL() << "no frame header";
}

// The fake services are new for each test, but the branding and the dialog pictures are global. A
// test that loads those has to release them itself.
class Pictures : public win::testing::MachineTest {
protected:
    FakeServices services;
};

// The cases share `pixels`, `w` and `h` on purpose: a refused picture must clear what the decode
// before it left there.
TEST_F(Pictures, JpegDecoding)
{
    std::vector<BYTE> pixels;
    int w = 0;
    int h = 0;
    const std::vector<BYTE> colour = makeJpeg(64, 32, false);
    ASSERT_EQ(DecodeJpegToRgb(colour.data(), colour.size(), pixels, w, h), 1);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    ASSERT_EQ(pixels.size(), 64u * 32u * 3u);
    // Three bytes a pixel in the order red, green, blue: row 16, column 5 starts at (16 * 64 + 5)
    // * 3 = 3087. The tolerance of 12 allows for JPEG's losses.
    EXPECT_NEAR(pixels[(16 * 64 + 5) * 3], 220, 12);      // red on the left
    EXPECT_NEAR(pixels[(16 * 64 + 60) * 3 + 2], 230, 12); // blue on the right

    const std::vector<BYTE> grey = makeJpeg(50, 10, true);
    ASSERT_EQ(DecodeJpegToRgb(grey.data(), grey.size(), pixels, w, h), 1);
    for (int x : {0, 25, 49}) {
        // A grey picture also comes out with three bytes a pixel, all equal, so callers need only
        // one layout.
        const BYTE* p = &pixels[(5 * 50 + x) * 3];
        EXPECT_EQ(p[0], p[1]);
        EXPECT_EQ(p[1], p[2]);
    }

    // the data ends before the image: the rest is made up, no failure
    const std::vector<BYTE> big = makeJpeg(256, 256, false);
    std::vector<BYTE> cut(big.begin(), big.begin() + static_cast<long>(big.size() * 3 / 4));
    EXPECT_EQ(DecodeJpegToRgb(cut.data(), cut.size(), pixels, w, h), 1);
    EXPECT_EQ(w, 256);

    // a header claiming 65500 x 65500 pixels is refused before anything is allocated
    std::vector<BYTE> huge = colour;
    // 65500 is libjpeg's own limit for a side, so the header alone is acceptable to the library.
    // The pixels would take 65500 * 65500 * 3 bytes, about 12.9 billion, which no longer fits 32
    // bits.
    patchDimensions(huge, 65500, 65500);
    EXPECT_EQ(DecodeJpegToRgb(huge.data(), huge.size(), pixels, w, h), 0);
    // The truncated picture before this one left 256 x 256 pixels here, so empty outputs show that
    // the refusal cleared them.
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(w, 0);

    // not a JPEG at all
    const BYTE junk[] = {0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(DecodeJpegToRgb(junk, sizeof(junk), pixels, w, h), 0);
}

TEST_F(Pictures, AbsentJpegInputIsToldInABox)
{
    DialogScript script([](QDialog*) {});
    std::vector<BYTE> pixels;
    int w = 0;
    int h = 0;
    EXPECT_EQ(DecodeJpegToRgb(nullptr, 0, pixels, w, h), 0);
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0].caption, "JPEG Error");
    EXPECT_EQ(script.boxes()[0].text, "Invalid input buffer");
}

TEST_F(Pictures, TheMiddleColumnsOfAWidePictureAreDrawn)
{
    // The grey ramp gives distant columns different values, so a picture drawn well off to one
    // side would fail the comparisons below.
    const std::vector<BYTE> wide = makeJpeg(600, 100, true);
    std::vector<BYTE> pixels;
    int w = 0;
    int h = 0;
    ASSERT_EQ(DecodeJpegToRgb(wide.data(), wide.size(), pixels, w, h), 1);
    QImage area(606, 497, QImage::Format_RGB32);
    area.fill(Qt::black);
    {
        QPainter p(&area);
        DrawJpegPicture(p, pixels, w, h, 0);
    }
    // column 60 of the picture lands at x = 60, column 539 at x = 539
    EXPECT_EQ(qRed(area.pixel(60, 100)), pixels[(10 * 600 + 60) * 3]);
    EXPECT_EQ(qRed(area.pixel(539, 100)), pixels[(10 * 600 + 539) * 3]);
    EXPECT_EQ(area.pixel(59, 100), QColor(Qt::black).rgb());
    EXPECT_EQ(area.pixel(540, 100), QColor(Qt::black).rgb());

    // a narrow one is centred
    const std::vector<BYTE> narrow = makeJpeg(80, 20, false);
    ASSERT_EQ(DecodeJpegToRgb(narrow.data(), narrow.size(), pixels, w, h), 1);
    area.fill(Qt::black);
    {
        QPainter p(&area);
        DrawJpegPicture(p, pixels, w, h, 0);
    }
    // The left margin is (480 - 80) / 2 = 200, so the first painted column is 260 and 259 stays
    // black.
    EXPECT_EQ(area.pixel(60 + 199, 80), QColor(Qt::black).rgb());
    EXPECT_NE(area.pixel(60 + 200, 80), QColor(Qt::black).rgb());
}

TEST_F(Pictures, PinFrameStatesAndTheChrome)
{
    // Starts from an empty global state, so that nothing an earlier test loaded can show up in the
    // comparisons.
    Branding() = BrandingState{};
    ASSERT_EQ(LoadBranding(nullptr, nullptr, 0, nullptr), 1); // the provider's own pictures
    LoadDialogPictures(nullptr, PinDialogPictures());
    // Qt widgets may only be created and used on the GUI thread. The dialog is also destroyed
    // there, before the pictures it shows are freed below.
    ui::runOnUiThread([] {
        SkinnedDialog d(nullptr, 513, 185);
        for (int id : {1041, 1042, 1043, 1044, 1060}) {
            d.addControl(id, 0, 0);
        }
        d.SetPinFrameState(1000, PinRed, PinDialogPictures());
        EXPECT_EQ(d.control(1041)->bitmap(), Branding().pictures[Slot::PinFrameLeftRed]);
        EXPECT_EQ(d.control(1042)->bitmap(), PinDialogPictures().frameTop[PinRed]);
        // PinSameAgain brings no colour of its own: the red of the call before is expected again,
        // so the order of these two calls matters.
        d.SetPinFrameState(1000, PinSameAgain, PinDialogPictures());
        EXPECT_EQ(d.control(1043)->bitmap(), Branding().pictures[Slot::PinFrameRightRed]);
        d.SetPinFrameState(1234, PinGreen, PinDialogPictures()); // another edit: nothing changes
        EXPECT_EQ(d.control(1041)->bitmap(), Branding().pictures[Slot::PinFrameLeftRed]);
        EXPECT_EQ(PinDialogPictures().pinFieldState, PinRed);

        QImage img(513, 185, QImage::Format_RGB32);
        QPainter p(&img);
        PaintChrome(p, img.rect(), Branding().colours);
        // Painting has to be finished before the pixels are read.
        p.end();
        EXPECT_EQ(img.pixelColor(30, 30), QColor(0xDA, 0xD7, 0xD5)); // colour 1
        EXPECT_EQ(img.pixelColor(200, 100), QColor(0x93, 0x16, 0x48)); // colour 2, the band
        EXPECT_EQ(img.pixelColor(501, 8), QColor(Qt::black)); // right - 12, top + 8
        EXPECT_EQ(img.pixelColor(200, 180), QColor(Qt::black)); // bottom strip
        EXPECT_EQ(img.pixelColor(505, 30), QColor(Qt::black)); // right strip
    });
    // Released in the reverse order of loading.
    FreeDialogPictures(PinDialogPictures());
    UnloadBrandingLibrary();
}

TEST_F(Pictures, ThePaymentDialogsChromeInDefaultAndBankColours)
{
    struct Case {
        const char* name;
        BrandingColors colours;
        QColor row66;
    };
    BrandingColors defaults;
    defaults.colour1 = kDefaultColour1;
    defaults.colour2 = kDefaultColour2;
    defaults.colour3 = kDefaultColour3;
    defaults.colour11 = kDefaultColour11;
    defaults.colour12 = kDefaultColour12;
    defaults.rows.fill(kDefaultRowColour);
    BrandingColors bank = defaults;
    // These values are COLORREFs, with blue in the high byte and red in the low one. colour1,
    // 0xF6E3CC, is thus red 0xCC = 204, green 0xE3 = 227, blue 0xF6 = 246, the very colour the
    // bank case expects in row 66.
    bank.colour1 = 0xF6E3CC;
    bank.colour2 = bank.colour3 = 0x653B00;
    bank.colour11 = bank.colour12 = 0xCC9966;
    bank.rows = {0x341800, 0x391C00, 0x3F2000, 0x442400, 0x4A2800, 0x4F2C00, 0x553000, 0x5A3400, 0x603800};
    const Case cases[] = {
        {"default colours: the fixed gradient rows", defaults, QColor(0x87, 0x7C, 0x7C)},
        {"bank colours: no gradient", bank, QColor(204, 227, 246)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage img(606, 497, QImage::Format_RGB32);
        ui::runOnUiThread([&] { // the page counter's text needs the fonts of a GUI application
            QPainter p(&img);
            PaintChromeEP(p, img.rect(), c.colours, nullptr, 0, 0, 0, 0, 0);
        });
        // Only this row tells the gradient from its absence: the default case expects a fixed
        // colour here, the bank case plain colour1.
        EXPECT_EQ(img.pixelColor(30, 66), c.row66);
        EXPECT_EQ(img.pixelColor(30, 10), ColourOf(c.colours.colour1));
        EXPECT_EQ(img.pixelColor(30, 100), ColourOf(c.colours.colour11)); // stripe 94..102
        EXPECT_EQ(img.pixelColor(30, 80), ColourOf(c.colours.colour12));  // band 75..93
        EXPECT_EQ(img.pixelColor(30, 420), ColourOf(c.colours.colour12)); // the last band ends at 426
        // The rows start right below the last band, at y = 426; further down, at 460, the area has
        // colour2.
        EXPECT_EQ(img.pixelColor(200, 426), ColourOf(c.colours.rows[0]));
        EXPECT_EQ(img.pixelColor(200, 460), ColourOf(c.colours.colour2));
        // From here on the expected colours are fixed, the same for both sets.
        EXPECT_EQ(img.pixelColor(300, 200), QColor(0x62, 0x75, 0x7E)); // no picture
        EXPECT_EQ(img.pixelColor(495, 393), QColor(0xB6, 0xB6, 0xB6));
        EXPECT_EQ(img.pixelColor(495, 408), QColor(Qt::white));
        EXPECT_EQ(img.pixelColor(300, 490), QColor(Qt::black));
        EXPECT_EQ(img.pixelColor(600, 100), QColor(Qt::black));
    }
}

TEST_F(Pictures, PinColoursAndMessageBoxes)
{
    // COLORREFs again: 0x004EA900 is red 0x00, green 0xA9, blue 0x4E.
    const std::pair<int, COLORREF> colours[] = {
        {PinNormal, 0x00FFFFFF}, {PinGrey, 0x00C0C0C0}, {PinGreen, 0x004EA900},
        {PinOrange, 0x002F7DF2}, {PinRed, 0x003020E5},
    };
    for (const auto& [state, colour] : colours) {
        EXPECT_EQ(PinFieldColour(state), colour);
    }
    // The script has to exist before the boxes are shown, as it is what records them.
    DialogScript script([](QDialog*) {});
    ShowPinReplacementError(nullptr);
    ShowPinVerificationError(nullptr);
    const auto boxes = script.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, "PIN replacement error");
    EXPECT_NE(boxes[0].text.find("while trying to change the PIN"), std::string::npos);
    EXPECT_NE(boxes[0].text.find("lors du remplacement du PIN"), std::string::npos);
    EXPECT_EQ(boxes[1].caption, "PIN verification error");
    // The texts hold accented letters as single bytes, 0xEB here. In UTF-8 the letter would take
    // two bytes and the search would fail.
    EXPECT_NE(boxes[1].text.find("het verifi\xEBren van het paswoord"), std::string::npos);
    EXPECT_NE(boxes[1].text.find("lors de la v\xE9rification du PIN"), std::string::npos);
    // The b is written as \x62 because it is itself a hex digit: directly after \xE9 it would be
    // read as part of that escape.
    EXPECT_NE(boxes[1].text.find("d\xE9\x62rancher le lecteur"), std::string::npos);
}

} // namespace
