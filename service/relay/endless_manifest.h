// Whether a playlist or manifest describes a stream without an end, judged by the fetcher on the
// whole text before ffmpeg sees any of it: such a stream never ends by itself, so no row of it is
// one whole file, and its relay is refused at once, as a read refuses a live page.
#pragma once

#include <string_view>

namespace qinglan::service {

// True for an HLS media playlist (one that lists segments) without #EXT-X-ENDLIST, which ffmpeg
// reloads for as long as the site adds segments, and for a DASH manifest whose MPD is not plainly
// static: of type "dynamic", or of a type other than "static", or with a document type
// declaration (which can give the MPD a type that its start tag does not show). Lines are read as
// ffmpeg reads them: ended by LF, CR or NUL, a tag at the line's very start. A master playlist,
// a finished playlist and a static manifest have an end; so does a text that is neither.
bool describes_endless_stream(std::string_view manifest);

}  // namespace qinglan::service
