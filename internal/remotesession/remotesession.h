// Remote control: a screen-video session whose hello says "remote", plus
// input events ("ORI1" followed by the event's JSON) that travel from the
// viewer to the provider on the same channel, between the video messages.
// The provider applies them under an input lease held in a custody slot.
//
//   base::Error err = RunVideoWithCustody(ctx, channel, /*provider=*/false, "",
//                                         nullptr, [&](SendFunc send) { keep(send); },
//                                         options, on_frame, on_stats, nullptr);
#ifndef KESTRY_INTERNAL_REMOTESESSION_REMOTESESSION_H_
#define KESTRY_INTERNAL_REMOTESESSION_REMOTESESSION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/remoteinput/remoteinput.h"
#include "internal/screensession/screensession.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::remotesession {

using remoteinput::Event;
using Channel = screensession::Channel;

inline const base::Error ErrNotActive = base::Error::New("REMOTE_INPUT_NOT_ACTIVE");
inline const base::Error ErrNotAuthorized = base::Error::New("REMOTE_INPUT_NOT_AUTHORIZED");
inline const base::Error ErrEventSize = base::Error::New("REMOTE_EVENT_SIZE");
inline const base::Error ErrEventTrailing = base::Error::New("REMOTE_EVENT_TRAILING");
inline const base::Error ErrGuardFailed = base::Error::New("REMOTE_INPUT_GUARD_FAILED");
inline const base::Error ErrInputRelease = base::Error::New("REMOTE_INPUT_RELEASE_FAILED");

inline constexpr size_t kMaxEventBytes = 512;
inline constexpr size_t kQueueDepth = 32;
inline constexpr std::string_view kInputTag = "ORI1";
inline constexpr std::string_view kJPEGProfile = "kestry.desktop.remote.jpeg.v1/";

// Sends one event from the viewer; safe from any thread while the session
// runs, ErrNotActive otherwise.
using SendFunc = std::function<base::Error(const Event&)>;
using ActiveFunc = std::function<void(SendFunc)>;

// Reads one event strictly: at most 512 bytes, one JSON object (or null)
// whose member names match those of Event also in another letter case,
// each once, and nothing but white space after it.
base::Result<Event> Decode(base::ByteView raw);
// The event's JSON, members in order, zero members left out.
std::string Encode(const Event& e);

// The entry point. A provider must bring its reserved custody slot; it
// gets "REMOTE_INPUT_CUSTODY_INVALID" without one.
base::Error RunVideoWithCustody(const base::ContextPtr& ctx, Channel& channel, bool provider,
                                std::string_view source,
                                std::shared_ptr<remoteinput::Driver> driver, ActiveFunc active,
                                screenvideo::OptionsFunc options, screenvideo::FrameFunc frame,
                                screenvideo::StatsFunc stats, remoteinput::CustodySlotPtr slot,
                                const screenvideo::Timings& timings = {});

// The session itself. Without `options` it runs the legacy JPEG profile with
// `capture` (provider) and `frame` (viewer); a provider without a slot opens
// its lease outside any registry.
base::Error Run(const base::ContextPtr& ctx, Channel& channel, bool provider,
                std::string_view source, screensession::CaptureFunc capture,
                std::shared_ptr<remoteinput::Driver> driver, ActiveFunc active,
                screensession::FrameFunc frame, screenvideo::OptionsFunc options,
                screenvideo::FrameFunc video_frame, screenvideo::StatsFunc stats,
                remoteinput::CustodySlotPtr slot, const screenvideo::Timings& timings = {});

}  // namespace kestry::remotesession

#endif  // KESTRY_INTERNAL_REMOTESESSION_REMOTESESSION_H_
