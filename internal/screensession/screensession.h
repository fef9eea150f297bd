// The older JPEG screen profile: the provider sends one JPEG picture per
// tick in chunks and waits for the viewer's acknowledgement before the next.
// It runs over the same kind of channel as the screen-video session.
//
//   base::Error err = RunProfile(ctx, channel, /*provider=*/false, "", nullptr,
//                                active, on_frame, "kestry.desktop.remote.jpeg.v1/",
//                                std::chrono::milliseconds(100));
//   // err is ErrStopped for a normal end; the session never ends with success.
#ifndef KESTRY_INTERNAL_SCREENSESSION_SCREENSESSION_H_
#define KESTRY_INTERNAL_SCREENSESSION_SCREENSESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktopcapture/desktopcapture.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screensession {

// Whole messages in order; the same interface as the screen-video session's.
using Channel = screenvideo::Channel;

inline const base::Error ErrProtocol = base::Error::New("SCREEN_PROTOCOL_INVALID");
// Distinct from the screen-video session's value of the same text; callers
// that look for a normal end match either. codecheck: distinct
inline const base::Error ErrStopped = base::Error::New("SCREEN_SHARING_STOPPED");
// Distinct from the screen-video session's too: the remote session turns only
// the screen-video value into the caller's end. codecheck: distinct
inline const base::Error ErrPeerClosed = base::Error::New("SCREEN_PEER_CLOSED");
inline const base::Error& ErrSourceInvalid = screenvideo::ErrSourceInvalid;

inline constexpr size_t kChunk = 8192;
inline constexpr size_t kChunkHeader = 20;
inline constexpr size_t kMaxJPEG = 1048576;
inline constexpr int64_t kMaxWidth = 1280;
inline constexpr int64_t kMaxHeight = 900;

// `Frame.JPEG` holds JPEG data here.
using CaptureFunc = std::function<base::Result<desktopcapture::Frame>(std::string_view source)>;
using ActiveFunc = std::function<void()>;
using FrameFunc = std::function<void(const desktopcapture::Frame&)>;

// Runs the profile until an error ends it. `capture` is the provider's
// hook; `frame` gets each checked picture (viewer) or acknowledged picture
// (provider); `profile` leads the role hello.
base::Error RunProfile(const base::ContextPtr& ctx, Channel& channel, bool provider,
                       std::string_view source, CaptureFunc capture, ActiveFunc active,
                       FrameFunc frame, std::string_view profile,
                       std::chrono::steady_clock::duration interval);

// ErrProtocol unless the picture is within the limits and its JPEG header
// states exactly its width and height.
base::Error ValidatePicture(const desktopcapture::Frame& f);

// One chunk message of picture `sequence` at `offset`.
base::Bytes EncodeChunk(uint32_t sequence, const desktopcapture::Frame& f, size_t offset);

}  // namespace kestry::screensession

#endif  // KESTRY_INTERNAL_SCREENSESSION_SCREENSESSION_H_
