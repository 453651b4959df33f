// Draws every picture of resources.qrc into the folder given as the only argument. Run it after
// changing a design (QT_QPA_PLATFORM=offscreen draw_resources resources/pictures) and commit the
// PNGs; the build itself never runs it.

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <QtMath>

#include <cstdio>
#include <functional>

namespace {

// Flat colours only: they keep the files small and read well at 16 px as at 512.
const QColor kBody(58, 63, 71);        // device bodies
const QColor kBodyEdge(138, 146, 156); // keeps a dark body apart from a dark background
const QColor kPanel(44, 48, 55);
const QColor kMetal(201, 206, 214);
const QColor kRed(214, 52, 44);
const QColor kBlue(47, 123, 216);
const QColor kGreen(47, 163, 107);
const QColor kAmber(242, 163, 58);
const QColor kScreen(46, 139, 192);
const QColor kWhite(255, 255, 255);
const QColor kInkOnLight(58, 63, 71);
const QColor kInkOnDark(224, 225, 227);

using Design = std::function<void(QPainter&)>;

// Designs are drawn in a 512 × 512 space, centred in the picture and scaled to fit it.
QImage draw(int width, int height, const Design& design) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so it is cleared before anything is drawn on it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The shorter side decides the scale: a 350 × 349 picture gets 349 / 512, about 0.68, and is
    // shifted right by half a pixel.
    const qreal scale = qMin(width, height) / 512.0;
    // The shift comes before the scaling, so it counts in picture pixels and not in design units.
    painter.translate((width - 512 * scale) / 2, (height - 512 * scale) / 2);
    painter.scale(scale, scale);
    design(painter);
    return image;
}

void fillRounded(QPainter& p, const QRectF& r, qreal radius, const QColor& fill,
                 const QColor& edge = Qt::transparent, qreal edgeWidth = 0) {
    // A QPen of width 0 would still draw a one-pixel line, so no edge means no pen at all. An edge
    // is centred on the border of r: half of its width lies outside.
    p.setPen(edgeWidth > 0 ? QPen(edge, edgeWidth) : QPen(Qt::NoPen));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
}

void disc(QPainter& p, QPointF centre, qreal radius, const QColor& fill) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(centre, radius, radius);
}

// The angle runs counterclockwise from the right, as in mathematics; the sine is negated because y
// grows downwards. With radius 30 and angle 120 the pointer is 21 long and ends about 10.5 left of
// the centre and 18.2 above it.
void knob(QPainter& p, QPointF centre, qreal radius, qreal angleDegrees) {
    disc(p, centre, radius, kMetal);
    const qreal a = qDegreesToRadians(angleDegrees);
    p.setPen(QPen(kPanel, radius * 0.22, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre, centre + QPointF(qCos(a), -qSin(a)) * radius * 0.7);
}

void rackEars(QPainter& p, const QRectF& body) {
    // Each ear is 24 wide and sticks out 4 beyond the body: for a body from 40 to 472 they cover
    // 36 to 60 and 452 to 476. They must be drawn after the body, which would otherwise cover
    // their inner part.
    for (qreal x : {body.left() - 4, body.right() - 20}) {
        fillRounded(p, QRectF(x, body.top() + 8, 24, body.height() - 16), 6, kPanel);
        disc(p, QPointF(x + 12, body.top() + 26), 5, kBodyEdge);
        disc(p, QPointF(x + 12, body.bottom() - 26), 5, kBodyEdge);
    }
}

// A one-unit interface: display, two knobs, a column of level lights.
void kestar(QPainter& p) {
    const QRectF body(40, 186, 432, 140);
    fillRounded(p, body, 16, kBody, kBodyEdge, 6);
    rackEars(p, body);
    fillRounded(p, QRectF(80, 218, 132, 76), 8, kScreen);
    p.setPen(QPen(kWhite, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(96, 240), QPointF(170, 240));
    p.drawLine(QPointF(96, 258), QPointF(150, 258));
    p.drawLine(QPointF(96, 276), QPointF(186, 276));
    knob(p, QPointF(262, 256), 30, 120);
    knob(p, QPointF(338, 256), 30, 40);
    const QColor lights[] = {kGreen, kGreen, kAmber, kRed};
    for (int i = 0; i < 4; ++i) {
        // The lights sit at y 220, 244, 268 and 292, with red at the bottom.
        disc(p, QPointF(410, 220 + i * 24), 8, lights[i]);
    }
}

// A desk unit with faders.
void zr26(QPainter& p) {
    fillRounded(p, QRectF(64, 128, 384, 256), 28, kBody, kBodyEdge, 6);
    fillRounded(p, QRectF(92, 152, 328, 30), 8, kPanel);
    for (int i = 0; i < 6; ++i) {
        // Same start and step as the faders below, so that each light stands over its fader, from
        // x 118 to 393.
        disc(p, QPointF(118 + i * 55, 167), 7, i < 4 ? kGreen : kAmber);
    }
    const qreal levels[] = {0.3, 0.55, 0.2, 0.7, 0.45, 0.6};
    for (int i = 0; i < 6; ++i) {
        const qreal x = 118 + i * 55;
        // Set again for each track, because fillRounded leaves the painter without a pen.
        p.setPen(QPen(kPanel, 10, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x, 212), QPointF(x, 352));
        // A level is a share of the way down, so a larger one puts the cap lower: 0.7 gives y 296.
        // At 1 the cap would span 332 to 352 and end level with the track.
        fillRounded(p, QRectF(x - 18, 212 + levels[i] * 120, 36, 20), 5, kMetal);
    }
}

// A two-unit stage box with two rows of connectors.
void vanto(QPainter& p) {
    const QRectF body(40, 160, 432, 192);
    fillRounded(p, body, 18, kBody, kBodyEdge, 6);
    rackEars(p, body);
    for (int row = 0; row < 2; ++row) {
        for (int i = 0; i < 6; ++i) {
            // Columns run from x 98 to 413 in steps of 63, and the rows lie at y 214 and 298.
            const QPointF c(98 + i * 63, 214 + row * 84);
            disc(p, c, 25, kMetal);
            disc(p, c, 17, kPanel);
            for (int pin = 0; pin < 3; ++pin) {
                // The sine is not negated here, so 90 degrees points down: the first pin lies 8
                // below the centre and the other two above it, to the left and right.
                const qreal a = qDegreesToRadians(90.0 + pin * 120.0);
                disc(p, c + QPointF(qCos(a), qSin(a)) * 8, 3.5, kMetal);
            }
        }
    }
}

// A compact converter with a round meter.
void orven(QPainter& p) {
    fillRounded(p, QRectF(120, 88, 272, 336), 40, kBody, kBodyEdge, 6);
    disc(p, QPointF(256, 220), 86, kPanel);
    p.setPen(QPen(kGreen, 18, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arcs in sixteenths of a degree, counterclockwise when positive. Green runs
    // clockwise from 210 to 50 degrees and amber goes on from 50 to 10; the flat caps let them
    // meet there without overlapping.
    p.drawArc(QRectF(194, 158, 124, 124), 210 * 16, -160 * 16);
    p.setPen(QPen(kAmber, 18, Qt::SolidLine, Qt::FlatCap));
    p.drawArc(QRectF(194, 158, 124, 124), 50 * 16, -40 * 16);
    knob(p, QPointF(256, 220), 26, 70);
    disc(p, QPointF(206, 366), 12, kGreen);
    disc(p, QPointF(256, 366), 12, kBlue);
    disc(p, QPointF(306, 366), 12, kMetal);
}

// Any audio device: a waveform.
void genericDevice(QPainter& p) {
    fillRounded(p, QRectF(72, 120, 368, 272), 36, kBody, kBodyEdge, 6);
    QPainterPath wave;
    for (int x = 0; x <= 280; x += 4) {
        // The envelope is zero at both ends and 1 in the middle, so the wave starts and ends on
        // the centre line at y 256 and swings at most 80 from it.
        const qreal envelope = qSin(M_PI * x / 280.0);
        const QPointF point(116 + x, 256 - 80 * envelope * qSin(x / 14.0));
        // The first point must be a move: a path that begins with a line starts at the origin and
        // would draw a stroke from the corner.
        x == 0 ? wave.moveTo(point) : wave.lineTo(point);
    }
    p.setPen(QPen(kScreen.lighter(130), 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(wave);
}

// The point of the triangle lies exactly on tip, and its base is 1.5 times as wide as size. For
// tip (256, 332), angle -90 and size 60 the head points down, with its base corners at (211, 272)
// and (301, 272).
void arrowHead(QPainter& p, QPointF tip, qreal angleDegrees, qreal size, const QColor& colour) {
    const qreal a = qDegreesToRadians(angleDegrees);
    const QPointF along(qCos(a), -qSin(a));
    const QPointF across(-along.y(), along.x());
    const QPointF base = tip - along * size;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(QPolygonF({tip, base + across * size * 0.75, base - across * size * 0.75}));
}

// The application: an update circle around a download arrow.
void application(QPainter& p) {
    fillRounded(p, QRectF(16, 16, 480, 480), 104, kRed);
    p.setPen(QPen(kWhite, 34, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    // The arc starts at 100 degrees and turns 290 counterclockwise, to 30. The gap of 70 degrees
    // this leaves at the upper right holds the arrow head.
    p.drawArc(QRectF(106, 106, 300, 300), 100 * 16, 290 * 16);
    arrowHead(p, QPointF(252, 106), 180 - 8, 62, kWhite);
    p.setPen(QPen(kWhite, 34, Qt::SolidLine, Qt::RoundCap));
    // The shaft runs to y 290, past the base of the head at 272, so the two join without a gap.
    p.drawLine(QPointF(256, 188), QPointF(256, 290));
    arrowHead(p, QPointF(256, 332), -90, 60, kWhite);
}

// The discovery companion: a beacon sending both ways.
void discovery(QPainter& p) {
    fillRounded(p, QRectF(16, 16, 480, 480), 104, kBlue);
    disc(p, QPointF(256, 256), 36, kWhite);
    p.setBrush(Qt::NoBrush);
    // The rings have radii 84, 140 and 196. The widest reaches 209 with its half pen width, inside
    // the 240 from the centre to the edge of the tile.
    for (int ring = 0; ring < 3; ++ring) {
        const qreal r = 84 + ring * 56;
        p.setPen(QPen(kWhite, 26, Qt::SolidLine, Qt::RoundCap));
        const QRectF box(256 - r, 256 - r, 2 * r, 2 * r);
        // Two arcs of 80 degrees, centred on the right and on the left, leave the top and bottom
        // open.
        p.drawArc(box, -40 * 16, 80 * 16);
        p.drawArc(box, 140 * 16, 80 * 16);
    }
}

// The network manager: four connected nodes.
void network(QPainter& p) {
    fillRounded(p, QRectF(16, 16, 480, 480), 104, kGreen);
    const QPointF nodes[] = {{256, 128}, {140, 330}, {372, 330}, {256, 262}};
    p.setPen(QPen(kWhite, 22, Qt::SolidLine, Qt::RoundCap));
    // The last node is the hub, joined to the three others. The links are drawn first so that the
    // discs cover their ends.
    for (const QPointF& n : {nodes[0], nodes[1], nodes[2]}) {
        p.drawLine(nodes[3], n);
    }
    p.drawLine(nodes[1], nodes[2]);
    for (const QPointF& n : nodes) {
        disc(p, n, 44, kWhite);
        disc(p, n, 22, kGreen.darker(130));
    }
}

// The controller application: a window of three faders, in ink for the background it sits on.
void remoteController(QPainter& p, const QColor& ink, const QColor& accent) {
    // The transparent fill leaves only the outline, so the background shows through the window.
    fillRounded(p, QRectF(56, 88, 400, 336), 40, Qt::transparent, ink, 24);
    p.setPen(QPen(ink, 24));
    p.drawLine(QPointF(56, 160), QPointF(456, 160));
    const qreal levels[] = {0.6, 0.25, 0.45};
    for (int i = 0; i < 3; ++i) {
        const qreal x = 160 + i * 96;
        p.setPen(QPen(ink, 14, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x, 204), QPointF(x, 380));
        // The track is 176 long and a level counts from its top: 0.6 puts the disc at y 309.6.
        disc(p, QPointF(x, 204 + levels[i] * 176), 26, accent);
    }
}

// The toolkit: a wrench over a fader.
void toolkit(QPainter& p, const QColor& ink, const QColor& accent) {
    p.setPen(QPen(ink, 16, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(120, 96), QPointF(120, 416));
    disc(p, QPointF(120, 300), 34, accent);
    // The wrench is built upright around its own origin and then turned; restore() takes the shift
    // and rotation off the painter again.
    p.save();
    p.translate(300, 256);
    // Positive angles turn clockwise on screen, so the head, above the origin, ends up at the
    // upper right.
    p.rotate(45);
    QPainterPath wrench;
    wrench.addRoundedRect(QRectF(-30, -40, 60, 240), 30, 30);
    QPainterPath head;
    head.addEllipse(QPointF(0, -120), 84, 84);
    wrench = wrench.united(head);
    QPainterPath jaw;
    jaw.addRoundedRect(QRectF(-30, -230, 60, 130), 10, 10);
    // The jaw is cut from the joined shape and not painted over it, so the opening is truly
    // transparent. It starts at y -230, beyond the top of the head at -204, which leaves it open
    // at the end.
    wrench = wrench.subtracted(jaw);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(wrench);
    p.restore();
}

// Word marks, set in the metric twin of the application's font.
QImage wordMark(int width, int height, const std::function<void(QPainter&, const QRect&)>& set) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    set(painter, image.rect());
    return image;
}

QFont markFont(int pixelSize, qreal letterSpacing) {
    // The family is looked up by name, and Qt falls back to another font when it finds none, so
    // main registers the font file before any mark is drawn.
    QFont font(QStringLiteral("Carlito"));
    font.setBold(true);
    font.setPixelSize(pixelSize);
    // The spacing is a percentage: 100 keeps the font's own, 120 widens it by a fifth.
    font.setLetterSpacing(QFont::PercentageSpacing, letterSpacing);
    return font;
}

// Below each mark a transparent strip: a product row sets its "(Running)" line just over the
// bottom of the picture.
constexpr int kMarkHeight = 250;
constexpr int kMarkStrip = 44;

// The rows stack within the mark height: the name from 0 to 150, the rule from 158 to 166 and the
// second line from 170 to 250. The strip below stays empty.
QImage ravenna(const QColor& ink, const QColor& accent) {
    return wordMark(664, kMarkHeight + kMarkStrip, [&](QPainter& p, const QRect& r) {
        p.setFont(markFont(150, 104));
        p.setPen(ink);
        p.drawText(QRect(r.x(), r.y(), r.width(), 150), Qt::AlignCenter, QStringLiteral("RAVENNA"));
        p.fillRect(QRectF(24, 158, r.width() - 48, 8), accent);
        p.setFont(markFont(76, 120));
        p.setPen(accent);
        p.drawText(QRect(r.x(), 170, r.width(), 80), Qt::AlignCenter, QStringLiteral("AES67"));
    });
}

QImage dante(const QColor& ink) {
    return wordMark(680, kMarkHeight + kMarkStrip, [&](QPainter& p, const QRect& r) {
        p.setFont(markFont(220, 100));
        p.setPen(ink);
        p.drawText(QRect(r.x(), r.y(), r.width(), kMarkHeight), Qt::AlignCenter,
                   QStringLiteral("Dante"));
    });
}

// The first four values index the turn table in arrow(), so their order must match it. UpRight has
// no entry there and is drawn before the table is used.
enum class Arrow { Down, Right, Up, Left, UpRight };

// A disclosure triangle (or a diagonal arrow) in a 64 × 64 picture.
QImage arrow(Arrow direction, const QColor& colour) {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // With the origin in the middle of the picture, the rotation below turns the triangle in
    // place.
    p.translate(32, 32);
    if (direction == Arrow::UpRight) {
        p.setPen(QPen(colour, 7, Qt::SolidLine, Qt::RoundCap));
        // The shaft stops at (10, -10), inside the head, whose base lies near (4.4, -4.4); its
        // round end stays clear of the tip.
        p.drawLine(QPointF(-16, 16), QPointF(10, -10));
        arrowHead(p, QPointF(20, -20), 45, 22, colour);
        return image;
    }
    // The triangle is drawn pointing down and turned from there, clockwise when positive: -90
    // makes it point right and 90 left.
    const qreal turn[] = {0, -90, 180, 90};
    p.rotate(turn[static_cast<int>(direction)]);
    p.setPen(QPen(colour, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(colour);
    p.drawPolygon(QPolygonF({QPointF(-20, -10), QPointF(20, -10), QPointF(0, 14)}));
    return image;
}

bool save(const QString& folder, const char* name, const QImage& image) {
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    // For PNG a quality of 0 means the strongest compression. The format is lossless, so the
    // picture does not suffer.
    if (!image.save(path, "PNG", 0)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Created first because Qt's fonts need it, and because it takes Qt's own options, such as
    // -platform, out of argc and argv before the count is checked.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_resources FOLDER\n");
        return 2;
    }
    QFontDatabase::addApplicationFont(
        QStringLiteral("/usr/share/fonts/truetype/crosextra/Carlito-Bold.ttf"));
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QColor disabled(122, 122, 122);
    const QColor lightAccent(111, 168, 240);
    bool ok = true;
    // &= does not short-circuit: a failed write is reported and the remaining pictures are still
    // drawn, but the exit code becomes 1. Wrong usage gives 2.
    ok &= save(folder, "KESTAR-FIRMWARE", draw(512, 512, kestar));
    ok &= save(folder, "ZR26-FIRMWARE", draw(512, 512, zr26));
    ok &= save(folder, "VANTO-FIRMWARE", draw(512, 512, vanto));
    ok &= save(folder, "ORVEN-FIRMWARE", draw(512, 512, orven));
    ok &= save(folder, "VELMORA-AUDIO-DEVICE", draw(512, 512, genericDevice));
    ok &= save(folder, "REDAZERA", draw(256, 256, application));
    ok &= save(folder, "VAZUZIROVAD", draw(512, 512, discovery));
    ok &= save(folder, "TRAVIK", draw(256, 256, network));
    ok &= save(folder, "KESTAR-REMOTE-CONTROLLER-LIGHT",
               draw(1024, 1024, [](QPainter& p) { remoteController(p, kInkOnLight, kBlue); }));
    ok &=
        save(folder, "KESTAR-REMOTE-CONTROLLER-DARK",
             draw(1024, 1024, [&](QPainter& p) { remoteController(p, kInkOnDark, lightAccent); }));
    ok &= save(folder, "ZR26-TOOLKIT-CONTROLLER-LIGHT",
               draw(350, 349, [](QPainter& p) { toolkit(p, kInkOnLight, kAmber); }));
    ok &= save(folder, "ZR26-TOOLKIT-CONTROLLER-DARK",
               draw(248, 256, [](QPainter& p) { toolkit(p, kInkOnDark, kAmber); }));
    ok &= save(folder, "LOGO-RAVENNA-LIGHT", ravenna(QColor(43, 47, 54), kBlue));
    ok &= save(folder, "LOGO-RAVENNA-DARK", ravenna(QColor(240, 241, 243), lightAccent));
    ok &= save(folder, "LOGO-DANTE-LIGHT", dante(QColor(198, 40, 40)));
    ok &= save(folder, "LOGO-DANTE-DARK", dante(QColor(255, 107, 97)));
    ok &= save(folder, "theme_arrow_down", arrow(Arrow::Down, kInkOnDark));
    ok &= save(folder, "theme_arrow_right", arrow(Arrow::Right, kInkOnDark));
    ok &= save(folder, "theme_arrow_up", arrow(Arrow::Up, kInkOnDark));
    ok &= save(folder, "theme_arrow_left", arrow(Arrow::Left, kInkOnDark));
    ok &= save(folder, "theme_arrow_up_right", arrow(Arrow::UpRight, kInkOnDark));
    ok &= save(folder, "theme_arrow_down_disabled", arrow(Arrow::Down, disabled));
    ok &= save(folder, "theme_arrow_up_disabled", arrow(Arrow::Up, disabled));
    ok &= save(folder, "theme_arrow_left_disabled", arrow(Arrow::Left, disabled));
    ok &= save(folder, "theme_light_arrow_down", arrow(Arrow::Down, QColor(90, 95, 102)));
    ok &= save(folder, "theme_light_arrow_right", arrow(Arrow::Right, QColor(90, 95, 102)));
    return ok ? 0 : 1;
}
