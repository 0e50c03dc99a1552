// Draws the installer's images (backgrounds, button states, check boxes,
// arrows, the tool-tip arrow and the program icon) into a folder at build
// time: nr-installer-art --out <folder>.
#include "nrtool/QtCli.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtEndian>

#include <cstdio>
#include <functional>

namespace {

// The folder save() and gameIcon() write into. drawAll() sets it to bg/ and then to icon/, so it
// must be set before a drawing function runs.
QString outDir;
// The result of the whole run. A failed write clears it and a later good one does not set it back;
// drawAll() starts it afresh.
bool ok = true;

// The fill is needed because a new QImage holds uninitialised pixels; whatever a drawing leaves
// out then stays clear in the PNG.
QImage canvas(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// A failed write is reported and remembered in `ok` but does not stop the run, so one run names
// every PNG that could not be written.
void save(const QImage& image, const QString& name) {
  const QString path = QDir(outDir).filePath(name);
  if (!image.save(path, "PNG")) {
    std::fprintf(stderr, "nr-installer-art: cannot write %s\n", qPrintable(path));
    ok = false;
  }
}

// The painter lives just for this call and has ended when draw() returns, so the caller can save
// the finished image. `f` runs before the return, which lets the lambdas capture locals by
// reference.
void draw(QImage& image, const std::function<void(QPainter&)>& f) {
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  f(p);
}

const QColor kYellow(255, 219, 41);
const QColor kTeal(69, 245, 213);

// An 800 x 480 page background with rounded corners: a dark gradient and two
// soft lights in the page's own colours.
void background(const QString& name, const QColor& light, const QPointF& a, const QPointF& b) {
  QImage image = canvas(800, 480);
  draw(image, [&](QPainter& p) {
    QPainterPath frame;
    frame.addRoundedRect(QRectF(0, 0, 800, 480), 12, 12);
    // Clips all later painting to the rounded frame; without it fillRect() would colour the
    // corners too.
    p.setClipPath(frame);
    QLinearGradient base(0, 0, 0, 480);
    base.setColorAt(0, QColor(40, 44, 52));
    base.setColorAt(1, QColor(22, 24, 28));
    p.fillRect(image.rect(), base);
    // The first light reaches 360 px from its centre, the second 260 px.
    for (const auto& [centre, radius] : {std::pair<QPointF, qreal>{a, 360}, {b, 260}}) {
      QRadialGradient glow(centre, radius);
      QColor c = light;
      c.setAlpha(70);
      glow.setColorAt(0, c);
      // The light fades from alpha 70 to 0 at its radius. A gradient goes on with its last colour
      // beyond that, so filling the whole page adds nothing outside the circle.
      c.setAlpha(0);
      glow.setColorAt(1, c);
      p.fillRect(image.rect(), glow);
    }
    // A few thin diagonal strokes for texture.
    p.setPen(QPen(QColor(255, 255, 255, 14), 2));
    // Each stroke climbs 480 px over 480 px. Starting at -480 covers the left side: that first
    // stroke ends in the top left corner (0, 0). The last one starts at 752 and is cut off by the
    // right edge.
    for (int x = -480; x < 800; x += 56) p.drawLine(QPointF(x, 480), QPointF(x + 480, 0));
  });
  save(image, name);
}

// A 24 x 24 title-bar button: a cross or a dash on a state background.
void titleButton(const QString& name, bool cross, int state) {
  QImage image = canvas(24, 24);
  draw(image, [&](QPainter& p) {
    // Both tables are indexed by `state`, 0 to 3, in the order of states[] in drawAll(): reset,
    // hover, pressed, disabled. Disabled has no background and a faint line of alpha 80.
    static const int backAlpha[] = {0, 20, 40, 0};
    static const int lineAlpha[] = {204, 255, 255, 80};
    if (backAlpha[state]) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(251, 251, 251, backAlpha[state]));
      p.drawRoundedRect(QRectF(0, 0, 24, 24), 6, 6);
    }
    // Set after the background, which turns the pen off.
    p.setPen(QPen(QColor(251, 251, 251, lineAlpha[state]), 1.6, Qt::SolidLine, Qt::RoundCap));
    if (cross) {
      p.drawLine(QPointF(7.5, 7.5), QPointF(16.5, 16.5));
      p.drawLine(QPointF(16.5, 7.5), QPointF(7.5, 16.5));
    } else {
      p.drawLine(QPointF(7, 12), QPointF(17, 12));
    }
  });
  save(image, name);
}

// The secondary button's border image: 128 x 128, drawn with 32 px corners.
void cancelButton(const QString& name, int state) {
  QImage image = canvas(128, 128);
  draw(image, [&](QPainter& p) {
    // Three entries, so `state` must be 0 to 2; there is no disabled look here.
    static const int fillAlpha[] = {0, 16, 32};
    static const int lineAlpha[] = {61, 122, 122};
    p.setBrush(QColor(251, 251, 251, fillAlpha[state]));
    p.setPen(QPen(QColor(251, 251, 251, lineAlpha[state]), 4));
    // The 4 px pen is centred on the outline, so the 2 px inset lets the stroke cover pixels 0 to
    // 4 without being cut off. Radius 30 on that centre line gives an outer radius of 32, the size
    // of the corners.
    p.drawRoundedRect(QRectF(2, 2, 124, 124), 30, 30);
  });
  save(image, name);
}

// State 0 is a dim outline, 1 a bright one and 2 the filled box with its tick.
void checkBox(const QString& name, int state) {
  QImage image = canvas(20, 20);
  draw(image, [&](QPainter& p) {
    if (state == 2) {
      p.setPen(Qt::NoPen);
      p.setBrush(kYellow);
      p.drawRoundedRect(QRectF(2, 2, 16, 16), 4, 4);
      p.setPen(QPen(QColor(22, 23, 26), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(6, 10.5), QPointF(9, 13.5), QPointF(14.5, 7)}));
    } else {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(QColor(251, 251, 251, state ? 255 : 153), 1.5));
      // The 1.5 px stroke reaches 0.75 px to either side, so the outline spans 2 to 18 like the
      // filled box above, and the box keeps its size when it is checked.
      p.drawRoundedRect(QRectF(2.75, 2.75, 14.5, 14.5), 4, 4);
    }
  });
  save(image, name);
}

void arrow(const QString& name, bool down) {
  QImage image = canvas(12, 12);
  draw(image, [&](QPainter& p) {
    p.setPen(QPen(QColor(251, 251, 251), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (down)
      p.drawPolyline(QPolygonF({QPointF(2.5, 4.5), QPointF(6, 8), QPointF(9.5, 4.5)}));
    else
      p.drawPolyline(QPolygonF({QPointF(2.5, 7.5), QPointF(6, 4), QPointF(9.5, 7.5)}));
  });
  save(image, name);
}

// The language box's border image: a rounded field, lighter when open.
void comboBox(const QString& name, int alpha) {
  QImage image = canvas(160, 36);
  draw(image, [&](QPainter& p) {
    p.setPen(QPen(QColor(251, 251, 251, alpha), 1));
    // The fill follows the outline's strength by integer division: alpha 61 gives 10, alpha 122
    // gives 20.
    p.setBrush(QColor(251, 251, 251, alpha / 6));
    // The half-pixel inset puts the 1 px outline exactly on the outermost pixels instead of
    // spreading it over two.
    p.drawRoundedRect(QRectF(0.5, 0.5, 159, 35), 8, 8);
  });
  save(image, name);
}

void selectedMark() {
  QImage image = canvas(12, 12);
  draw(image, [&](QPainter& p) {
    p.setPen(QPen(kYellow, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(2, 6.5), QPointF(5, 9.5), QPointF(10, 3)}));
  });
  save(image, QStringLiteral("combobox_selected.png"));
}

void toolTipArrow() {
  QImage image = canvas(12, 6);
  draw(image, [&](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({QPointF(0, 0), QPointF(12, 0), QPointF(6, 6)}));
  });
  save(image, QStringLiteral("tooltip_down.png"));
}

// The program icon: a yellow rounded square with a dark launch arrow, stored
// as an ICO file holding one 64 x 64 PNG image.
void gameIcon() {
  QImage image = canvas(64, 64);
  draw(image, [&](QPainter& p) {
    // The gradient runs corner to corner, yellow at the top left to teal at the bottom right.
    QLinearGradient g(0, 0, 64, 64);
    g.setColorAt(0, kYellow);
    g.setColorAt(1, kTeal);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    p.setBrush(QColor(22, 23, 26));
    p.drawPolygon(QPolygonF({QPointF(24, 18), QPointF(46, 32), QPointF(24, 46)}));
  });
  // The PNG is made in memory first, because the header in front of it has to state its length.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // 22 bytes are the 6-byte ICO header and one 16-byte image entry. Fields not set below stay
  // zero, which the reserved ones must be.
  QByteArray ico(22, '\0');
  // These write little-endian, as ICO requires, whatever the byte order of the building machine.
  auto put16 = [&](int at, quint16 v) { qToLittleEndian(v, ico.data() + at); };
  auto put32 = [&](int at, quint32 v) { qToLittleEndian(v, ico.data() + at); };
  put16(2, 1);  // icon
  put16(4, 1);  // one image
  // Width and height take a single byte each.
  ico[6] = 64;
  ico[7] = 64;
  put16(10, 1);   // planes
  put16(12, 32);  // bits per pixel
  // Length of the image data, then its offset: the PNG starts right after the 22 header bytes.
  put32(14, quint32(png.size()));
  put32(18, 22);
  ico += png;
  QFile file(QDir(outDir).filePath(QStringLiteral("game.ico")));
  // write() returns the number of bytes taken or -1, so a partial write counts as a failure too.
  if (!file.open(QIODevice::WriteOnly) || file.write(ico) != ico.size()) {
    std::fprintf(stderr, "nr-installer-art: cannot write game.ico\n");
    ok = false;
  }
}

// Draws every image below `root` (bg/ and icon/); false when one cannot be
// written.
bool drawAll(const QString& root) {
  // mkpath() also succeeds for a folder that exists, so drawing into the same root again works.
  // When it fails the drawing still goes on, and the result stays false.
  ok = QDir().mkpath(root + QStringLiteral("/bg")) && QDir().mkpath(root + QStringLiteral("/icon"));

  outDir = root + QStringLiteral("/bg");
  background(QStringLiteral("background.png"), QColor(90, 110, 160), {160, 120}, {700, 420});
  background(QStringLiteral("install_background.png"), kYellow, {620, 140}, {120, 400});
  background(QStringLiteral("installing_background.png"), kTeal, {400, 160}, {720, 60});
  background(QStringLiteral("installover_background.png"), kYellow, {400, 200}, {80, 80});

  outDir = root + QStringLiteral("/icon");
  // The index is the state number the button functions take, so this order must match their alpha
  // tables.
  static const char* states[] = {"reset", "hover", "pressed", "disabled"};
  for (int s = 0; s < 4; ++s) {
    titleButton(QStringLiteral("btn_close_%1.png").arg(QLatin1String(states[s])), true, s);
    titleButton(QStringLiteral("btn_min_%1.png").arg(QLatin1String(states[s])), false, s);
  }
  // Stops before "disabled", for which cancelButton() has no table entry.
  for (int s = 0; s < 3; ++s) cancelButton(QStringLiteral("btn_cancel_%1.png").arg(QLatin1String(states[s])), s);
  checkBox(QStringLiteral("checkbox_reset.png"), 0);
  checkBox(QStringLiteral("checkbox_hover.png"), 1);
  checkBox(QStringLiteral("checkbox_checked.png"), 2);
  arrow(QStringLiteral("arrow_down.png"), true);
  arrow(QStringLiteral("arrow_up.png"), false);
  comboBox(QStringLiteral("combobox_reset.png"), 61);
  comboBox(QStringLiteral("combobox_drop.png"), 122);
  selectedMark();
  toolTipArrow();
  gameIcon();
  return ok;
}

// Draws into the temporary machine state and reads every image back.
bool selfCheck() {
  const QString root = QString::fromLocal8Bit(qgetenv("NR_PLATFORM_ROOT")) + QStringLiteral("/art");
  if (!drawAll(root)) return false;
  struct Expected {
    const char* path;
    int width, height;
  };
  static const Expected images[] = {
      {"bg/background.png", 800, 480},         {"bg/install_background.png", 800, 480},
      {"bg/installing_background.png", 800, 480}, {"bg/installover_background.png", 800, 480},
      {"icon/btn_close_reset.png", 24, 24},    {"icon/btn_min_disabled.png", 24, 24},
      {"icon/btn_cancel_pressed.png", 128, 128}, {"icon/checkbox_checked.png", 20, 20},
      {"icon/arrow_down.png", 12, 12},         {"icon/combobox_drop.png", 160, 36},
      {"icon/combobox_selected.png", 12, 12},  {"icon/tooltip_down.png", 12, 6}};
  for (const Expected& e : images) {
    const QImage image(root + QLatin1Char('/') + QLatin1String(e.path));
    // A missing or unreadable file loads as a null image of size 0 x 0, so this test catches it as
    // well.
    if (image.width() != e.width || image.height() != e.height) {
      std::fprintf(stderr, "nr-installer-art: %s is not a %dx%d picture\n", e.path, e.width, e.height);
      return false;
    }
  }
  // A checked box is filled with the accent colour; an unchecked one is clear inside.
  if (QImage(root + QStringLiteral("/icon/checkbox_checked.png")).pixelColor(4, 10) != kYellow ||
      QImage(root + QStringLiteral("/icon/checkbox_reset.png")).pixelColor(10, 10).alpha() != 0)
    return false;
  // The icon: an ICO header for one 64 x 64 image, then that image as PNG.
  QFile ico(root + QStringLiteral("/icon/game.ico"));
  if (!ico.open(QIODevice::ReadOnly)) return false;
  const QByteArray data = ico.readAll();
  // The size test must come first, since the reads after it reach into the 22 header bytes. The
  // stored image length has to equal the rest of the file: 1022 bytes in all means 1000.
  if (data.size() < 22 || qFromLittleEndian<quint16>(data.constData() + 2) != 1 ||
      qFromLittleEndian<quint16>(data.constData() + 4) != 1 || quint8(data[6]) != 64 ||
      qFromLittleEndian<quint32>(data.constData() + 14) != quint32(data.size() - 22))
    return false;
  // Decoding the part after the header shows that offset 22 really is where a whole PNG begins.
  const QImage icon = QImage::fromData(data.mid(22), "PNG");
  return icon.width() == 64 && icon.height() == 64;
}

}  // namespace

// Exits with 0 when everything was written and 1 when something was not; the command line is
// checked in full before anything is drawn.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("Draws the installer's images into a folder (bg/ and icon/ below it).");
  nr::tool::addHelp(parser);
  const QCommandLineOption out("out", "Folder the images go to; nothing is written elsewhere.", "DIR");
  const QCommandLineOption check("self-check", "Draw into a temporary state and read every image back.");
  parser.addOptions({out, check});
  // A value here is an exit code, which ends the program before any drawing.
  if (const auto done = nr::tool::parse(parser, app.arguments(), "nr-installer-art")) return *done;
  const std::string usage = nr::tool::usageText(parser, "nr-installer-art");
  if (!parser.positionalArguments().isEmpty())
    return nr::tool::usageError("nr-installer-art",
                                "unexpected argument '" + parser.positionalArguments()[0].toStdString() + "'", usage);
  // Equal means both options or neither; exactly one must be given.
  if (parser.isSet(check) == parser.isSet(out))
    return nr::tool::usageError("nr-installer-art", "give either --out DIR or --self-check", usage);
  if (parser.isSet(check)) return nr::tool::runSelfCheck("nr-installer-art", selfCheck);
  // An empty root would turn into "/bg" and "/icon", folders at the top of the file system.
  if (parser.value(out).isEmpty()) return nr::tool::usageError("nr-installer-art", "--out: empty folder name", usage);
  return drawAll(parser.value(out)) ? 0 : 1;
}
