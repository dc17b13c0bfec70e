#include "service/web/qr_svg.h"

#include <qrencode.h>

#include <memory>

#include "service/web/html_text.h"

namespace qinglan::service {
namespace {

struct QrDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// Four modules of white around the code, as the standard's quiet zone.
constexpr int kQuietModules = 4;

}  // namespace

std::string qr_svg(std::string_view text, std::string_view label) {
    const std::string data(text);
    // Level M: a phone's camera reads it off a screen, and the code stays small.
    const std::unique_ptr<QRcode, QrDeleter> code(
        QRcode_encodeData(static_cast<int>(data.size()),
                          reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        return {};
    }
    const int width = code->width;
    const std::string side = std::to_string(width + 2 * kQuietModules);
    // Each row's runs of dark modules as strokes one module high along the row's middle: a
    // few kilobytes where a square for each module would take tens.
    std::string path;
    for (int y = 0; y < width; ++y) {
        int pen = -1;  // where the last run of this row ended; -1 before the first
        for (int x = 0; x < width;) {
            if ((code->data[y * width + x] & 1) == 0) {
                ++x;
                continue;
            }
            int end = x;
            while (end < width && (code->data[y * width + end] & 1) != 0) {
                ++end;
            }
            path += pen < 0 ? "M" + std::to_string(x + kQuietModules) + " " +
                                  std::to_string(y + kQuietModules) + ".5"
                            : "m" + std::to_string(x - pen) + " 0";
            path += "h" + std::to_string(end - x);
            pen = end;
            x = end;
        }
    }
    return "<svg class=\"qr\" viewBox=\"0 0 " + side + " " + side +
           "\" shape-rendering=\"crispEdges\" role=\"img\"><title>" + html_text(label) +
           "</title><rect width=\"" + side + "\" height=\"" + side +
           "\" fill=\"#fff\"/><path stroke=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace qinglan::service
