/*
 * Turns a Resolution into the one Chinese sentence that the web page shows for it. web_notice
 * chooses a sentence by outcome, hands a failed read to failure_notice to choose by its reason
 * string, and fills in seconds for a timeout or a rate limit. The ok outcome gives an empty
 * string.
 */
#include "service/web/notice.h"

#include "service/ascii.h"

namespace qinglan::service {
namespace {

// Any reason other than "login", "not_found" or "refused", an empty one included, falls through to
// the general sentence about an unreadable page.
std::string failure_notice(const std::string& reason) {
    if (reason == "login") {
        return "这个视频要登录网站才能看（例如会员视频），服务没有能看它的账号。";
    }
    if (reason == "not_found") {
        return "网站说这个页面不存在：请检查地址，视频也可能已被删除。";
    }
    if (reason == "refused") {
        return "网站拒绝了服务的访问（也许不对服务所在的地区开放），请稍后再试。";
    }
    return "没能读懂这个网站的页面：请检查地址，或稍后再试。";
}

}  // namespace

std::string web_notice(const Resolution& resolution, std::chrono::milliseconds time_limit) {
    switch (resolution.outcome) {
        case Outcome::ok:
            return {};
        case Outcome::unsupported:
            return "这个页面上没有找到可以下载的视频。";
        case Outcome::failed:
            return failure_notice(resolution.reason);
        case Outcome::too_large:
            return "这个页面太大，服务不读它。";
        case Outcome::crashed:
            return "解析程序意外退出，请再试一次。";
        case Outcome::timed_out:
            // Rounds the limit up to whole seconds: 1500 ms shows as 2, and 1000 ms as 1.
            return "读取超时（超过 " + std::to_string((time_limit.count() + 999) / 1000) +
                   " 秒），网站也许太慢，请稍后再试。";
        case Outcome::busy:
            return "服务正忙，请过一会儿再试。";
        case Outcome::limited: {
            // The count of seconds is shown only when decimal_at_most reads one from detail within
            // 86,400. Otherwise the sentence has no count.
            const std::optional<std::uint64_t> seconds = decimal_at_most(resolution.detail, 86'400);
            return seconds ? "读取太频繁，请 " + std::to_string(*seconds) + " 秒后再试。"
                           : "读取太频繁，请稍后再试。";
        }
        case Outcome::refused_scheme:
            return "只能读取 http 和 https 开头的地址。";
        case Outcome::refused_private:
            return "服务不读取本机或内网的地址。";
        case Outcome::too_long:
            return "地址太长（超过 8 KiB）。";
        case Outcome::no_address:
            return "没有找到网址：请粘贴视频播放页的地址（以 http:// 或 https:// 开头），"
                   "或含有这样一个地址的分享文字。";
        case Outcome::live:
            return "这是正在进行的直播，没有可以下载的完整视频；请等直播结束、有了回放再试。";
        case Outcome::proxy_failed:
            return "服务连不上访问这个网站所用的代理，请稍后再试。";
    }
    // An outcome value that no case names ends here, with an empty notice.
    return {};
}

}  // namespace qinglan::service
