// Dialog pictures, chrome, bitmap controls and buttons, the JPEG decoder and the PIN boxes.
#include "zorvak/dialogs/dialog_pictures.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTimer>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "win/dialoghost.h"
#include "win/gdi_object.h"
#include "win/resources.h"
#include "win/winuser.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak::dialogs {

// ---- pictures and colours -------------------------------------------------------------------------

COLORREF PinFieldColour(int state)
{
    // COLORREF values are laid out as 0x00BBGGRR, the reverse of the usual web order. PinRed,
    // 0x003020E5, is therefore red E5, green 20, blue 30.
    switch (state) {
    case PinGrey:
        return 0x00C0C0C0;
    case PinGreen:
        return 0x004EA900;
    case PinOrange:
        return 0x002F7DF2;
    case PinRed:
        return 0x003020E5;
    default:
        return 0x00FFFFFF;
    }
}

// One shared set for the PIN dialogs, built on first use. Besides the bitmaps it carries the last
// frame state, so dialogs that use this set see each other's changes.
DialogPictures& PinDialogPictures()
{
    static DialogPictures pictures;
    return pictures;
}

DialogPictures& IntroDialogPictures()
{
    static DialogPictures pictures;
    return pictures;
}

// Fills a picture set once; later calls return at once until FreeDialogPictures resets it. The set
// owns the bitmaps loaded here.
void LoadDialogPictures(HMODULE provider, DialogPictures& p)
{
    if (p.loaded) {
        return;
    }
    // Set before the loading, so a bitmap that fails to load stays null and is not tried again.
    // Null entries are tolerated: setBitmap shows them as an empty control and FreeDialogPictures
    // skips them.
    p.loaded = true;
    p.backgroundBrush = 0x00C0C0C0;
    p.spareBrush = 0x00C0C0C0;
    // The position in both tables is the frame state that SetPinFrameState uses as its index:
    // normal, grey, green, orange, red. Entries must keep that order.
    const WORD tops[5] = {154, 177, 187, 188, 189};
    const WORD bottoms[5] = {157, 174, 178, 179, 180};
    for (int s = 0; s < 5; ++s) {
        p.frameTop[s] = LoadBitmapA(provider, MAKEINTRESOURCEA(tops[s]));
        p.frameBottom[s] = LoadBitmapA(provider, MAKEINTRESOURCEA(bottoms[s]));
    }
}

void FreeDialogPictures(DialogPictures& p)
{
    if (!p.loaded) {
        return;
    }
    for (int s = 0; s < 5; ++s) {
        if (p.frameTop[s] != nullptr) {
            DeleteObject(p.frameTop[s]);
        }
        if (p.frameBottom[s] != nullptr) {
            DeleteObject(p.frameBottom[s]);
        }
    }
    // Resetting the whole set clears the freed handles and the loaded flag, so a second free does
    // nothing and a later load starts afresh. The remembered frame state is reset as well.
    p = DialogPictures{};
}

QColor ColourOf(COLORREF c)
{
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

COLORREF ColorRefOf(const QColor& c)
{
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}

// Copies the bitmap's pixels into a Qt pixmap, which no longer depends on the handle. A null
// handle, unreadable pixels or an empty size give a null pixmap.
QPixmap PixmapOf(HBITMAP bitmap)
{
    std::vector<DWORD> pixels;
    LONG w = 0;
    LONG h = 0;
    if (bitmap == nullptr || !bitmapPixels(bitmap, pixels, w, h) || w <= 0 || h <= 0) {
        return {};
    }
    QImage img(w, h, QImage::Format_RGB32);
    for (LONG y = 0; y < h; ++y) {
        // Rows are copied one by one to the address QImage gives for each. The row offset is
        // computed in size_t so that large bitmaps don't overflow a 32-bit LONG.
        std::memcpy(img.scanLine(y), pixels.data() + static_cast<std::size_t>(y) * w, static_cast<std::size_t>(w) * 4);
    }
    return QPixmap::fromImage(img);
}

// ---- bitmap controls and the skinned dialog -------------------------------------------------------

BitmapControl::BitmapControl(QWidget* parent, int id) : QLabel(parent), m_id(id)
{
    setObjectName(QString("control%1").arg(id));
    // Clicks pass through the picture to the dialog behind it, where mousePressEvent finds the
    // button by position.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void BitmapControl::setBitmap(HBITMAP bitmap)
{
    // Just the handle is kept; this class does not free it, so its owner must.
    m_bitmap = bitmap;
    const QPixmap pm = PixmapOf(bitmap);
    setPixmap(pm);
    if (!pm.isNull()) {
        resize(pm.size());
    } else {
        // Without a picture the control shrinks to nothing, so the previous picture's area does
        // not stay covered.
        resize(0, 0);
    }
}

SkinnedDialog::SkinnedDialog(QWidget* owner, int width, int height) : QDialog(owner)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setFixedSize(width, height);
    // the rounded window region: from (3,3) to the client's edge, 50 x 50 corner ellipses
    QPainterPath path;
    path.addRoundedRect(QRectF(3, 3, width - 3, height - 3), 25, 25);
    // The mask cuts the window to this shape for painting and for mouse input alike.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

BitmapControl* SkinnedDialog::control(int id)
{
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// The dialog owns the new control as its child. Adding an id twice would redirect the map to the
// new control and leave the old one on screen, which is why addButton looks the id up first.
BitmapControl* SkinnedDialog::addControl(int id, int x, int y)
{
    auto* c = new BitmapControl(this, id);
    c->move(x, y);
    m_controls[id] = c;
    return c;
}

void SkinnedDialog::showControl(int id, bool visible)
{
    if (BitmapControl* c = control(id)) {
        c->setVisible(visible);
    }
}

// Uses isHidden because isVisible is also false for a control whose dialog is not on screen yet.
// An unknown id counts as not visible.
bool SkinnedDialog::controlVisible(int id)
{
    BitmapControl* c = control(id);
    return c != nullptr && !c->isHidden();
}

void SkinnedDialog::setControlBitmap(int id, HBITMAP bitmap)
{
    if (BitmapControl* c = control(id)) {
        c->setBitmap(bitmap);
    }
}

// A button is up to three pictures stacked at the same place, and its state is simply which of
// them is showing. Id 0 means the button lacks that picture, and an id that already has a control
// is reused.
void SkinnedDialog::addButton(const BitmapButton& b)
{
    m_buttons.push_back(b);
    for (int id : {b.normal, b.highlighted, b.disabled}) {
        if (id != 0 && control(id) == nullptr) {
            addControl(id, b.x, b.y);
        }
    }
}

const BitmapButton* SkinnedDialog::button(int number) const
{
    for (const BitmapButton& b : m_buttons) {
        if (b.number == number) {
            return &b;
        }
    }
    return nullptr;
}

// Gives the pressed look by swapping the highlighted picture for the normal one.
// applyKeyboardDefault restores the highlight at a later paint.
void SkinnedDialog::buttonPress(int number)
{
    if (const BitmapButton* b = button(number)) {
        showControl(b->highlighted, false);
        showControl(b->normal, true);
    }
}

void SkinnedDialog::buttonDisable(int number)
{
    if (const BitmapButton* b = button(number)) {
        showControl(b->normal, false);
        showControl(b->highlighted, false);
        showControl(b->disabled, true);
    }
}

// Brings back the normal picture; if this is the default button, the next paint swaps in the
// highlighted one.
void SkinnedDialog::buttonEnable(int number)
{
    if (const BitmapButton* b = button(number)) {
        showControl(b->disabled, false);
        showControl(b->normal, true);
    }
}

// With all three pictures hidden, buttonAt no longer finds the button and applyKeyboardDefault
// leaves it hidden.
void SkinnedDialog::buttonHide(int number)
{
    if (const BitmapButton* b = button(number)) {
        showControl(b->normal, false);
        showControl(b->highlighted, false);
        showControl(b->disabled, false);
    }
}

// Returns the number of the first matching button, or 0 for none, so 0 cannot serve as a button
// number.
int SkinnedDialog::buttonAt(QPoint p) const
{
    for (const BitmapButton& b : m_buttons) {
        // The extra 1 makes the far edges part of the button: with x 10 and hitWidth 50, columns
        // 10 to 60 count.
        const QRect hit(b.x, b.y, b.hitWidth + 1, b.hitHeight + 1);
        if (!hit.contains(p)) {
            continue;
        }
        auto visible = [this](int id) {
            auto it = m_controls.find(id);
            return id != 0 && it != m_controls.end() && !it->second->isHidden();
        };
        // A button showing just its disabled picture, or none, does not react to clicks.
        if (visible(b.normal) || visible(b.highlighted)) {
            return b.number;
        }
    }
    return 0;
}

// Makes the pictures match keyboardDefault: the default button shows its highlighted picture and
// the others their normal one. It runs at each paint, so changing keyboardDefault needs no more
// than a repaint.
void SkinnedDialog::applyKeyboardDefault()
{
    if (keyboardSuspended) {
        return;
    }
    for (const BitmapButton& b : m_buttons) {
        // A button without a highlighted picture is left alone; otherwise, as the default, it
        // would lose its normal picture and get nothing in return.
        if (b.highlighted == 0) {
            continue;
        }
        if (controlVisible(b.disabled)) {
            showControl(b.highlighted, false);
            continue;
        }
        const bool anyShown = controlVisible(b.normal) || controlVisible(b.highlighted);
        // A button with no picture showing was hidden on purpose and must not reappear here.
        if (!anyShown) {
            continue;
        }
        const bool isDefault = b.number == keyboardDefault;
        showControl(b.highlighted, isDefault);
        showControl(b.normal, !isDefault);
    }
}

// Recolours the four frame pieces around a PIN field. The sides come from the branding and the top
// and bottom from the given picture set. Field ids other than 1000 and 1004 and states outside 0
// to 4 change nothing.
void SkinnedDialog::SetPinFrameState(int editId, int state, DialogPictures& pictures)
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    if (editId == 1000) {
        left = 1041, top = 1042, right = 1043, bottom = 1044;
    } else if (editId == 1004) {
        left = 1061, top = 1060, right = 1062, bottom = 1063;
    } else {
        return;
    }
    // Must come before the range check, so that the remembered state is what gets checked and used
    // as the index.
    if (state == PinSameAgain) {
        state = pictures.pinFieldState;
    }
    if (state < 0 || state > 4) {
        return;
    }
    const Slot lefts[5] = {Slot::PinFrameLeftNormal, Slot::PinFrameLeftGrey, Slot::PinFrameLeftGreen,
                           Slot::PinFrameLeftOrange, Slot::PinFrameLeftRed};
    const Slot rights[5] = {Slot::PinFrameRightNormal, Slot::PinFrameRightGrey, Slot::PinFrameRightGreen,
                            Slot::PinFrameRightOrange, Slot::PinFrameRightRed};
    setControlBitmap(left, Branding().pictures[lefts[state]]);
    setControlBitmap(right, Branding().pictures[rights[state]]);
    setControlBitmap(top, pictures.frameTop[state]);
    setControlBitmap(bottom, pictures.frameBottom[state]);
    // Remembered once for the whole set and not per field, so PinSameAgain on one field repeats
    // the state last given to either.
    pictures.pinFieldState = state;
}

void SkinnedDialog::paintEvent(QPaintEvent*)
{
    // Runs before the painter is opened, so the button pictures are settled before the background
    // is drawn.
    applyKeyboardDefault();
    QPainter p(this);
    PaintChrome(p, rect(), Branding().colours);
}

void SkinnedDialog::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const int number = buttonAt(event->pos());
    if (number == 0) {
        // no caption: a click elsewhere drags the dialog
        m_dragging = true;
        // Remembers where inside the window it was grabbed. mouseMoveEvent subtracts this offset
        // from the cursor position, so the window follows without jumping.
        m_dragFrom = event->globalPos() - frameGeometry().topLeft();
        return;
    }
    const BitmapButton* b = button(number);
    // Keeps a repaint during the press from bringing the highlighted picture back; the timer below
    // lifts it.
    keyboardSuspended = true;
    for (int id : {b->normal, b->highlighted, b->disabled}) {
        if (BitmapControl* c = control(id)) {
            c->move(b->x + 2, b->y + 2);
        }
    }
    buttonPress(number);
    // The timer fires after this function has returned, so it works on a copy and not on a pointer
    // into m_buttons.
    const BitmapButton copy = *b;
    // Moves the pictures back after 100 ms even if the mouse stays down. With the dialog as
    // context object, the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(100, this, [this, copy] {
        for (int id : {copy.normal, copy.highlighted, copy.disabled}) {
            if (BitmapControl* c = control(id)) {
                c->move(copy.x, copy.y);
            }
        }
        keyboardSuspended = false;
    });
    // Called straight away, while the button still looks pressed, and not when the mouse is
    // released.
    buttonClicked(number);
}

void SkinnedDialog::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton) != 0) {
        move(event->globalPos() - m_dragFrom);
    }
}

// Ends a drag and puts the button pictures back in place, which on a quick click happens before
// the timer does it. The keyboard highlight still waits for the timer.
void SkinnedDialog::mouseReleaseEvent(QMouseEvent*)
{
    m_dragging = false;
    for (const BitmapButton& b : m_buttons) {
        for (int id : {b.normal, b.highlighted, b.disabled}) {
            if (BitmapControl* c = control(id)) {
                c->move(b.x, b.y);
            }
        }
    }
}

// ---- chrome ---------------------------------------------------------------------------------------

void SetPixelCompat(QPainter& painter, int x, int y, COLORREF colour)
{
    // A 1 x 1 fill leaves the painter's pen unchanged, which drawing a point would not.
    painter.fillRect(QRect(x, y, 1, 1), ColourOf(colour));
}

// Paints the dialog background to fit any client size: base colour, black strips along the bottom
// and right, then the coloured band. Later fills cover earlier ones, so the order matters.
void PaintChrome(QPainter& p, const QRect& client, const BrandingColors& c)
{
    const int right = client.right() + 1; // Windows' exclusive right and bottom
    const int bottom = client.bottom() + 1;
    p.fillRect(client, ColourOf(c.colour1));
    SetPixelCompat(p, right - 12, 8, 0);
    SetPixelCompat(p, right - 12, 9, 0);
    SetPixelCompat(p, 8, bottom - 11, 0);
    SetPixelCompat(p, 9, bottom - 11, 0);
    p.fillRect(QRect(QPoint(0, bottom - 10), QPoint(right - 1, bottom - 1)), Qt::black);
    // The strip is 11 pixels wide. In a client 400 wide it covers columns 389 to 399, and the band
    // below ends at column 388.
    p.fillRect(QRect(QPoint(right - 11, 0), QPoint(right - 1, bottom - 1)), Qt::black);
    p.fillRect(QRect(QPoint(81, 68), QPoint(right - 12, 111)), ColourOf(c.colour2));
    // The band's top nine lines, 68 to 76, are painted over with one colour each, which gives it a
    // graded edge.
    for (int row = 0; row < 9; ++row) {
        for (int x = 81; x <= right - 12; ++x) {
            SetPixelCompat(p, x, 68 + row, c.rows[row]);
        }
    }
}

// Paints a fixed layout: apart from the right edge and the base fill, positions are constants that
// don't follow the client size. The stripes go first, because the picture and the page label are
// drawn over them.
void PaintChromeEP(QPainter& p, const QRect& client, const BrandingColors& c, const std::vector<BYTE>* picture,
                   int width, int height, int scroll, int page, int pageCount)
{
    const int right = client.right() + 1;
    // Takes an exclusive right and bottom, as Windows rectangles do, so neighbouring areas can
    // share a number without overlapping.
    auto fill = [&p](int left, int top, int r, int bottom, COLORREF colour) {
        p.fillRect(QRect(left, top, r - left, bottom - top), ColourOf(colour));
    };
    fill(0, 0, right, client.bottom() + 1, c.colour1);
    if (c.colour11 == kDefaultColour11) {
        const COLORREF gradient[9] = {0x007C7C87, 0x0080808C, 0x00848492, 0x00898998, 0x008D8D9F,
                                      0x008F8FA5, 0x009292A9, 0x009393AC, 0x009696B0};
        for (int i = 0; i < 9; ++i) {
            fill(0, 66 + i, right, 67 + i, gradient[i]);
        }
    }
    // Twelve stripes of 9 lines, one every 28: the first covers 94 to 102 and the last 402 to 410.
    // They fill exactly the gaps left by the loop below.
    for (int k = 0; k < 12; ++k) {
        const int end = 103 + 28 * k;
        fill(0, end - 9, right, end, c.colour11);
    }
    for (int i = 0; i <= 12; ++i) {
        // Stripes of 19 lines: 75 to 93, then 103 to 121 and so on. The thirteenth starts at 411
        // and is cut at 426, where the lower band begins.
        fill(0, 75 + 28 * i, right, i == 12 ? 426 : 94 + 28 * i, c.colour12);
    }
    fill(93, 426, right, 470, c.colour2);
    for (int row = 0; row < 9; ++row) {
        for (int x = 93; x < right; ++x) {
            SetPixelCompat(p, x, 426 + row, c.rows[row]);
        }
    }
    fill(0, 470, right, 486, c.colour1);
    fill(0, 486, right, 498, 0);
    fill(595, 0, 607, 498, 0);
    if (picture != nullptr && !picture->empty()) {
        DrawJpegPicture(p, *picture, width, height, scroll);
    } else {
        // Plain placeholder of 480 x 313 pixels, the same area DrawJpegPicture uses.
        fill(60, 75, 540, 388, 0x007E7562);
    }
    fill(493, 393, 563, 410, 0x00FFFFFF);
    // Three lines from darker to lighter grey give the white page box a shadow along its top edge.
    fill(493, 393, 563, 394, 0x00B6B6B6);
    fill(493, 394, 563, 395, 0x00CACACA);
    fill(493, 395, 563, 396, 0x00E3E3E3);
    char text[32];
    // Page 0 has no number to show, so the box gets dots in place of, say, "2/5".
    if (page == 0) {
        std::snprintf(text, sizeof(text), "...");
    } else {
        std::snprintf(text, sizeof(text), "%d/%d", page, pageCount);
    }
    p.setPen(ColourOf(c.colour3));
    p.drawText(QRect(493, 393, 70, 17), Qt::AlignCenter, QString::fromLatin1(text));
}

// ---- JPEG pictures --------------------------------------------------------------------------------

namespace {

struct JpegError {
    // Must stay the first member: libjpeg knows just the address of this manager, and
    // jpegErrorExit casts that address back to the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so this jumps back to the setjmp in
// decodeJpeg.
void jpegErrorExit(j_common_ptr info)
{
    auto* e = reinterpret_cast<JpegError*>(info->err);
    std::longjmp(e->jump, 1);
}

// Drops the messages that libjpeg would otherwise print to stderr.
void jpegSilent(j_common_ptr) {}

void jpegBox(const char* text)
{
    MessageBoxA(GetActiveWindow(), text, "JPEG Error", MB_OK | MB_ICONERROR);
}

/// The decoder proper; plain C state only between setjmp and longjmp. 0 ok, 1 decoder error,
/// 2 out of memory, 3 refused dimensions or components.
int decodeJpeg(const BYTE* data, std::size_t length, BYTE** out, int* width, int* height)
{
    jpeg_decompress_struct info;
    JpegError error;
    // Volatile because it changes after setjmp; otherwise its value would be indeterminate after a
    // longjmp. It starts as null, so an error before the allocation frees nothing.
    BYTE* volatile buffer = nullptr;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.output_message = jpegSilent;
    // Returns 0 when first called and 1 when jpegErrorExit jumps here. It must be set before the
    // first decoder call that can fail.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        std::free(buffer);
        return 1;
    }
    jpeg_create_decompress(&info);
    // The decoder reads straight from the caller's memory, so the data must stay valid until
    // decoding ends.
    jpeg_mem_src(&info, const_cast<unsigned char*>(data), static_cast<unsigned long>(length));
    jpeg_read_header(&info, TRUE);
    // Gives the output size before decompression starts, so it can be checked before memory is
    // requested for it.
    jpeg_calc_output_dimensions(&info);
    const std::size_t w = info.output_width;
    const std::size_t h = info.output_height;
    const int components = info.output_components;
    // Dividing the limit by h avoids the overflow that w * h could have, and h is known to be
    // nonzero by then. One component is grey and three are colour; others, such as four-component
    // CMYK, are refused.
    if (w == 0 || h == 0 || w > kMaxJpegPixels / h || (components != 1 && components != 3)) {
        jpeg_destroy_decompress(&info);
        return 3;
    }
    // Three bytes per pixel even for grey input, since grey is expanded to RGB below.
    buffer = static_cast<BYTE*>(std::malloc(w * h * 3));
    if (buffer == nullptr) {
        jpeg_destroy_decompress(&info);
        return 2;
    }
    jpeg_start_decompress(&info);
    BYTE* line = static_cast<BYTE*>(std::malloc(w * static_cast<std::size_t>(components)));
    if (line == nullptr) {
        jpeg_destroy_decompress(&info);
        std::free(buffer);
        return 2;
    }
    while (info.output_scanline < info.output_height) {
        // Read before the call, because jpeg_read_scanlines advances output_scanline.
        const std::size_t y = info.output_scanline;
        JSAMPROW row = line;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) {
            break;
        }
        BYTE* dst = buffer + y * w * 3;
        if (components == 3) {
            std::memcpy(dst, line, w * 3);
        } else {
            for (std::size_t x = 0; x < w; ++x) {
                // The grey value is repeated in all three channels, so 80 becomes 80, 80, 80.
                dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = line[x];
            }
        }
    }
    std::free(line);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    *out = buffer;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return 0;
}

} // namespace

// Returns 1 with packed RGB rows, top row first, or 0 on failure. The outputs are emptied first,
// so after a failure they hold no pixels and a size of 0 x 0. Empty input and lack of memory show
// a box, refused dimensions go to the trace, and a decoder error is reported by the return value
// alone.
int DecodeJpegToRgb(const BYTE* data, std::size_t length, std::vector<BYTE>& pixels, int& width, int& height)
{
    pixels.clear();
    pixels.shrink_to_fit();
    width = 0;
    height = 0;
    if (data == nullptr || length == 0) {
        jpegBox("Invalid input buffer");
        return 0;
    }
    BYTE* buffer = nullptr;
    int w = 0;
    int h = 0;
    const int rc = decodeJpeg(data, length, &buffer, &w, &h);
    if (rc == 2) {
        jpegBox("JpegFile :\nOut of memory");
        return 0;
    }
    if (rc != 0) {
        if (rc == 3) {
            TraceError("Error in jpg dimensions");
        }
        return 0;
    }
    // The copy can run out of memory too, and the C buffer has to be freed on that path as well.
    try {
        pixels.assign(buffer, buffer + static_cast<std::size_t>(w) * h * 3);
    } catch (const std::bad_alloc&) {
        std::free(buffer);
        jpegBox("JpegFile :\nOut of memory");
        return 0;
    }
    std::free(buffer);
    width = w;
    height = h;
    return 1;
}

void DrawJpegPicture(QPainter& painter, const std::vector<BYTE>& pixels, int width, int height, int scroll)
{
    const int areaW = 480;
    const int areaH = 313;
    // The row pointers below rely on the vector holding width x height x 3 bytes, so a mismatch is
    // traced and nothing is drawn.
    if (width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * height * 3) {
        TraceError("Error in jpg dimensions");
        return;
    }
    // Centres the picture horizontally. A width of 400 gives offset 40 and x 100; a width of 600
    // gives -60, so 60 columns are cut from each side and x stays 60.
    const int offset = (areaW - width) / 2;
    const int firstColumn = width > areaW ? -offset : 0;
    const int columns = std::min(width, areaW);
    const int x = width > areaW ? 60 : 60 + offset;
    int firstRow = 0;
    int rows = height;
    if (height > areaH) {
        // Scrolling stops at the last full view: a picture 500 high allows 0 to 187. Pictures that
        // fit ignore the scroll value and start at the top of the area.
        firstRow = std::clamp(scroll, 0, height - areaH);
        rows = areaH;
    }
    QImage img(columns, rows, QImage::Format_RGB32);
    for (int r = 0; r < rows; ++r) {
        auto* dst = reinterpret_cast<QRgb*>(img.scanLine(r));
        const BYTE* src = pixels.data() + (static_cast<std::size_t>(firstRow + r) * width + firstColumn) * 3;
        for (int c = 0; c < columns; ++c) {
            dst[c] = qRgb(src[3 * c], src[3 * c + 1], src[3 * c + 2]);
        }
    }
    painter.drawImage(x, 75, img);
}

// ---- PIN message boxes ----------------------------------------------------------------------------

std::string PinErrorText(const char* english, const char* dutch, const char* french)
{
    // The placeholders are filled in the order English, Dutch, French, and the arguments must keep
    // to it. One b is written as \x62 because a plain b after \xE9 would be read as part of that
    // escape.
    static const char format[] =
        "\n\n\nEnglish:\n\tAn unexpected error occurred while trying to %s the PIN. Your remaining amount of "
        "attempts is not affected.\n\tTo resolve the problem you can:\n\ta. clean the chip of the card\n\tb. "
        "unplug the card reader for 30 seconds\n\tc. reboot the computer\n\nDutch:\n\tEr is een onverwachte fout "
        "opgetreden tijdens het %s van het paswoord. Het resterend aantal pogingen is niet gewijzigd.\n\tOm the "
        "probleem op te lossen kunt u:\n\ta. de chip op de kaart reinigen\n\tb. de kaartlezer 30 seconden "
        "uittrekken\n\tc. de computer heropstarten\n\nFrench:\n\tUne erreur inattendue s'est produite lors %s du "
        "PIN, mais qui n'affecte pas le nombre d'essais restants.\n\tPour r\xE9soudre le probl\xE8me vous "
        "pouvez:\n\ta. nettoyer la puce de la carte\n\tb. d\xE9\x62rancher le lecteur de cartes pendant 30 "
        "secondes\n\tc. red\xE9marrer la machine\n\n";
    char text[2048];
    // snprintf stops at the buffer size and still terminates the text, so an overlong wording is
    // cut short.
    std::snprintf(text, sizeof(text), format, english, dutch, french);
    return text;
}

void ShowPinReplacementError(HWND owner, DWORD timeoutMs)
{
    // Each word must fit its sentence: the French one follows "lors" and therefore brings its own
    // article, "lors du remplacement du PIN".
    const std::string text = PinErrorText("change", "wijzigen", "du remplacement");
    MessageBoxTimeoutA(owner, text.c_str(), "PIN replacement error", MB_OK | MB_ICONWARNING, 0, timeoutMs);
}

void ShowPinVerificationError(HWND owner, DWORD timeoutMs)
{
    const std::string text = PinErrorText("verify", "verifi\xEBren", "de la v\xE9rification");
    // The box closes by itself after timeoutMs if nobody answers it, so an unattended machine does
    // not hold up the caller.
    MessageBoxTimeoutA(owner, text.c_str(), "PIN verification error", MB_OK | MB_ICONWARNING, 0, timeoutMs);
}

} // namespace zorvak::dialogs
