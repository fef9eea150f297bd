/*
 * Supplies both sides of an encoder comparison: the image a Sixel sequence ought to show, and the
 * image an independent decoder makes of it. Pictures come from a seeded generator, so the same
 * arguments give the same bytes. The expected side maps one box pixel at a time through the view,
 * axis, sampling and palette functions. The decoded side pipes the sequence through a child
 * process and hands the resulting PNG to libpng, returning an error value if a pipe, the child or
 * the PNG fails.
 */
#include "internal/terminalui/sixel/testing_oracle.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kestry::terminalui::sixel::testing {

namespace {

// The caller owns the state, and each call advances it. A zero state would stay zero through all
// three shifts.
uint32_t nextRandom(uint32_t& state) {
  // xorshift32: cheap, deterministic, good enough for test noise.
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

base::Error errnoError(const char* what) {
  return base::Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

mediaFrame makePicture(pattern kind, int w, int h, uint32_t seed) {
  mediaFrame f;
  f.sequence = seed;
  f.width = w;
  f.height = h;
  // Widening to size_t before multiplying keeps a large picture from overflowing int.
  f.pixels.resize(static_cast<size_t>(w) * h * 4);
  // The product wraps modulo 2^32, spreading neighbouring seeds apart. Adding 1 gives seed 0 a
  // non-zero starting state.
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f.pixels[(static_cast<size_t>(y) * w + x) * 4];
      int r = 0, g = 0, b = 0;
      switch (kind) {
        case pattern::gradient:
          // Dividing by w - 1 makes the last column exactly 255; the lower bound of 1 avoids a
          // division by zero when the picture is one pixel wide.
          r = x * 255 / std::max(w - 1, 1);
          g = y * 255 / std::max(h - 1, 1);
          b = (x + y) * 255 / std::max(w + h - 2, 1);
          break;
        case pattern::text: {
          // Dark glyph-like strokes on a light page, with a coloured title bar.
          const bool stroke = ((x / 2) % 5 == 0 && (y % 11) < 8) || ((y % 11) == 3 && x % 7 < 5);
          // The title bar wins over strokes in the top eighth. Below a height of 8 the quotient is
          // 0 and there is no bar.
          if (y < h / 8) {
            r = 40, g = 90, b = 200;
          } else if (stroke) {
            r = g = b = 20;
          } else {
            r = 240, g = 238, b = 232;
          }
          break;
        }
        case pattern::flat:
          // The division comes first on purpose: x*4/w is a step from 0 to 3 and y*3/h one from 0
          // to 2, giving twelve flat blocks.
          r = (x * 4 / w) * 80;
          g = (y * 3 / h) * 110;
          b = 128;
          break;
        case pattern::noise: {
          // One draw supplies all three channels from separate bytes. The alpha byte below draws
          // from the same state, so a noise pixel consumes two draws, and changing that would
          // alter every later pixel.
          const uint32_t v = nextRandom(state);
          r = v & 255, g = (v >> 8) & 255, b = (v >> 16) & 255;
          break;
        }
        case pattern::bars:
          r = (x % 16) < 8 ? 255 : 0;
          g = ((x + y) % 24) < 12 ? 200 : 30;
          b = (y % 10) * 25;
          break;
      }
      p[0] = static_cast<uint8_t>(r);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(b);
      p[3] = static_cast<uint8_t>(nextRandom(state));
    }
  }
  return f;
}

mediaFrame solidPicture(int w, int h, sixelRGB color) {
  mediaFrame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = color.red;
    f.pixels[i + 1] = color.green;
    f.pixels[i + 2] = color.blue;
    f.pixels[i + 3] = 255;
  }
  return f;
}

rgbImage expectedFixed(const mediaFrame& picture, int64_t w, int64_t h, int zoom, uint16_t cx,
                       uint16_t cy, bool mono, const sixelRegion& region) {
  const sixelView view = sixelViewRect(picture, w, h, zoom, cx, cy);
  rgbImage out;
  out.width = region.width;
  out.height = region.height;
  out.rgb.resize(static_cast<size_t>(region.width) * region.height * 3);
  for (int y = 0; y < region.height; ++y) {
    // The axis covers the whole box height while the index is offset by the region's top, so a
    // partial region yields the same pixels as that part of a full box.
    const sixelAxis ys = sixelSampleAxis(view.top, view.height, h, region.top + y);
    for (int x = 0; x < region.width; ++x) {
      const sixelAxis xs = sixelSampleAxis(view.left, view.width, w, region.left + x);
      const sixelRGB s = sixelSampleRGB(picture, xs, ys);
      const int index = sixelColorIndex(s.red, s.green, s.blue, mono);
      sixelRGB shown;
      if (mono) {
        // A grey-scale index is already a percentage, so it converts directly to the shown byte.
        const uint8_t v = sixelPercentByte(index);
        shown = {v, v, v};
      } else {
        shown = fixedSixelPaletteRGB(index);
      }
      uint8_t* o = &out.rgb[(static_cast<size_t>(y) * region.width + x) * 3];
      o[0] = shown.red;
      o[1] = shown.green;
      o[2] = shown.blue;
    }
  }
  return out;
}

base::Result<rgbImage> decodeWithOracle(std::string_view sequence) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves. If it held the write
  // end of its own stdin, it would not see end of input.
  if (pipe2(in, O_CLOEXEC) != 0) return errnoError("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return errnoError("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on descriptors 0 and 1 do not carry the close-on-exec flag, so they survive
  // into the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char arg0[] = "sixel2png";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sixel2png", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The parent must drop its copy of the write end, or reading the child's output would not reach
  // end of file.
  close(out[1]);
  // posix_spawnp returns the error number instead of setting errno, so the message is built from
  // rc.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return base::Error::New(std::string("cannot run sixel2png (install libsixel-bin): ") +
                            std::strerror(rc));
  }

  // Feed stdin and drain stdout together so neither pipe can fill up.
  signal(SIGPIPE, SIG_IGN);
  std::string png;
  size_t written = 0;
  bool inOpen = true;
  if (sequence.empty()) {
    close(in[1]);
    inOpen = false;
  }
  for (;;) {
    // poll skips a negative descriptor, which takes stdin out of the wait once it is closed.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {inOpen ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inOpen && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in[1], sequence.data() + written, sequence.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing stdin is what tells the child the input is complete. After a write error the loop
      // goes on draining output.
      if (n < 0 || written == sequence.size()) {
        close(in[1]);
        inOpen = false;
      }
    }
    // A closed writer may be reported as POLLHUP alone; the read then returns 0 and ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      png.append(buf, static_cast<size_t>(n));
    }
  }
  if (inOpen) close(in[1]);
  close(out[0]);
  int status = 0;
  // Reaps the child. A child ended by a signal also counts as failed, and the message carries the
  // raw wait status, not the exit code.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error::New("sixel2png failed with status " + std::to_string(status));
  }

  png_image image;
  // libpng's simplified API requires a zeroed structure with the version set before reading
  // begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return base::Error::New(std::string("png: ") + image.message);
  }
  image.format = PNG_FORMAT_RGB;
  rgbImage decoded;
  decoded.width = static_cast<int>(image.width);
  decoded.height = static_cast<int>(image.height);
  // PNG_IMAGE_SIZE depends on the format, so the format must be chosen first.
  decoded.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, the layout rgbImage::at relies on.
  if (!png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return base::Error::New(std::string("png: ") + image.message);
  }
  return decoded;
}

}  // namespace kestry::terminalui::sixel::testing
