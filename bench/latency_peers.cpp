// The peers of the end-to-end latency benchmark (bench/release_to_text.sh): one program with a
// mode per peer. Every time stamp is CLOCK_MONOTONIC in nanoseconds, one clock for every
// process of the machine.
//
//   latency_peers relay DIR TEXT   a stand-in relay on 127.0.0.1 that answers every upload at
//                                  once with TEXT. Writes its base URL to DIR/url; keeps the
//                                  last upload's text parts in DIR/form (name TAB value per
//                                  line) and its file in DIR/upload.flac; appends
//                                  "upload REQUEST_NS ANSWER_NS" to DIR/relay.log per upload
//                                  (stamped when the whole request was read and just before
//                                  the answer goes out). With SORV_RELAY_ANSWER_AFTER_MS set it
//                                  holds each answer that long after reading the request, as a
//                                  real service takes a while.
//   latency_peers release HOLD_MS  holds Ctrl+Space through XTest for HOLD_MS and lets it go;
//                                  prints "release NS", stamped just before Space goes up.
//   latency_peers post DIR         the bare client: decodes DIR/upload.flac, prints "start NS",
//                                  encodes the samples with libFLAC (block 4096, LPC order 10,
//                                  15-bit coefficients, Tukey 0.4) and posts them with the text
//                                  parts of DIR/form to the relay of DIR/url.
//   latency_peers paste TEXT       the bare paste: prints "start NS", reads the clipboard's
//                                  text, takes the clipboard with TEXT, sends Ctrl+V through
//                                  XTest, answers the window's request, then takes the
//                                  clipboard back with the text it held and serves it 300 ms.
#include <curl/curl.h>
#include <httplib.h>
#include <poll.h>
#include <time.h>

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (Success, None, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// ---- relay

int relay(const std::string& dir, const std::string& text) {
  httplib::Server server;
  std::mutex log_mutex;
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const std::string body = "{\"raw\":\"" + escaped + "\",\"text\":\"" + escaped +
                           "\",\"language\":\"en\",\"duration_seconds\":1.5,"
                           "\"word_count\":2,\"timings\":{}}";
  const char* after = std::getenv("SORV_RELAY_ANSWER_AFTER_MS");
  const std::chrono::milliseconds answer_after(after ? std::atoi(after) : 0);
  server.Post("/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    const long long request_ns = now_ns();
    std::string form;
    for (const auto& [name, part] : req.files) {
      if (name == "file") {
        write_file(dir + "/upload.flac", part.content);
      } else {
        form += name + "\t" + part.content + "\n";
      }
    }
    write_file(dir + "/form", form);
    if (answer_after.count() > 0)
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + answer_after);
    res.set_content(body, "application/json");
    const long long answer_ns = now_ns();
    std::lock_guard lock(log_mutex);
    std::ofstream(dir + "/relay.log", std::ios::app)
        << "upload " << request_ns << " " << answer_ns << "\n";
  });
  server.Post("/transcribe/warm", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Post("/telemetry/event", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  write_file(dir + "/url", "http://127.0.0.1:" + std::to_string(port));
  server.listen_after_bind();
  return 0;
}

// ---- release

int release(int hold_ms) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode space = XKeysymToKeycode(dpy, XK_space);
  XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(dpy, space, True, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  const long long at = now_ns();
  XTestFakeKeyEvent(dpy, space, False, CurrentTime);
  XFlush(dpy);
  XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
  XSync(dpy, False);
  std::printf("release %lld\n", at);
  XCloseDisplay(dpy);
  return 0;
}

// ---- post

struct Decoded {
  std::vector<FLAC__int32> samples;
  unsigned rate = 16000;
  std::string input;
  std::size_t offset = 0;
};

FLAC__StreamDecoderReadStatus decoder_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                           size_t* bytes, void* data) {
  auto* d = static_cast<Decoded*>(data);
  const std::size_t n = std::min(*bytes, d->input.size() - d->offset);
  std::memcpy(buffer, d->input.data() + d->offset, n);
  d->offset += n;
  *bytes = n;
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus decoder_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const channels[], void* data) {
  auto* d = static_cast<Decoded*>(data);
  d->rate = frame->header.sample_rate;
  d->samples.insert(d->samples.end(), channels[0], channels[0] + frame->header.blocksize);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void decoder_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

struct Encoded {
  std::string bytes;
  std::size_t position = 0;
};

FLAC__StreamEncoderWriteStatus encoder_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                             size_t bytes, uint32_t, uint32_t, void* data) {
  auto* e = static_cast<Encoded*>(data);
  if (e->position + bytes > e->bytes.size()) e->bytes.resize(e->position + bytes);
  std::memcpy(e->bytes.data() + e->position, buffer, bytes);
  e->position += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus encoder_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                           void* data) {
  static_cast<Encoded*>(data)->position = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus encoder_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                           void* data) {
  *offset = static_cast<Encoded*>(data)->position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::optional<std::string> encode(const std::vector<FLAC__int32>& samples, unsigned rate) {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(encoder, 1);
  FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
  FLAC__stream_encoder_set_sample_rate(encoder, rate);
  FLAC__stream_encoder_set_blocksize(encoder, 4096);
  FLAC__stream_encoder_set_max_lpc_order(encoder, 10);
  FLAC__stream_encoder_set_qlp_coeff_precision(encoder, 15);
  FLAC__stream_encoder_set_apodization(encoder, "tukey(0.4)");
  FLAC__stream_encoder_set_total_samples_estimate(encoder, samples.size());
  Encoded out;
  bool ok = FLAC__stream_encoder_init_stream(encoder, encoder_write, encoder_seek, encoder_tell,
                                             nullptr, &out) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  ok = ok && FLAC__stream_encoder_process_interleaved(encoder, samples.data(),
                                                      static_cast<uint32_t>(samples.size()));
  ok = FLAC__stream_encoder_finish(encoder) && ok;
  FLAC__stream_encoder_delete(encoder);
  if (!ok) return std::nullopt;
  return out.bytes;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

int post(const std::string& dir) {
  Decoded decoded;
  decoded.input = read_file(dir + "/upload.flac");
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (FLAC__stream_decoder_init_stream(decoder, decoder_read, nullptr, nullptr, nullptr, nullptr,
                                       decoder_write, nullptr, decoder_error,
                                       &decoded) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return 1;
  }
  FLAC__stream_decoder_process_until_end_of_stream(decoder);
  FLAC__stream_decoder_delete(decoder);
  if (decoded.samples.empty()) return 1;
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream form(read_file(dir + "/form"));
  for (std::string line; std::getline(form, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) fields.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  const std::string url = read_file(dir + "/url") + "/transcribe";
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const long long start = now_ns();
  auto flac = encode(decoded.samples, decoded.rate);
  if (!flac) return 1;
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, "file");
  curl_mime_filename(file, "audio.flac");
  curl_mime_type(file, "audio/flac");
  curl_mime_data(file, flac->data(), flac->size());
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode sent = curl_easy_perform(curl);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  std::printf("start %lld\n", start);
  return sent == CURLE_OK ? 0 : 1;
}

// ---- paste

// Waits until the connection has an event or `deadline` passes.
bool wait_event(Display* dpy, long long deadline) {
  while (!XPending(dpy)) {
    const long long left_ms = (deadline - now_ns()) / 1'000'000;
    if (left_ms <= 0) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left_ms));
  }
  return true;
}

// Answers one selection request from what `text` holds (TARGETS and UTF8_STRING); true when
// it handed the text over.
bool answer(Display* dpy, const XSelectionRequestEvent& request, const std::string& text) {
  const Atom targets = XInternAtom(dpy, "TARGETS", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  const Atom property = request.property == None ? request.target : request.property;
  bool handed = false;
  if (request.target == targets) {
    Atom list[] = {targets, utf8};
    XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list), 2);
    reply.property = property;
  } else if (request.target == utf8) {
    XChangeProperty(dpy, request.requestor, property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    reply.property = property;
    handed = true;
  }
  XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
  return handed;
}

int paste(const std::string& text) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom property = XInternAtom(dpy, "LATENCY_PASTE", False);
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(dpy, XK_v);
  XSync(dpy, False);

  const long long start = now_ns();
  // The user's clipboard text.
  std::string previous;
  XConvertSelection(dpy, clipboard, utf8, property, window, CurrentTime);
  XFlush(dpy);
  for (long long deadline = now_ns() + 1'000'000'000LL; wait_event(dpy, deadline);) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property != None) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                         &count, &after, &data);
      if (data) {
        previous.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
    break;
  }
  XSetSelectionOwner(dpy, clipboard, window, CurrentTime);
  XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(dpy, v, True, CurrentTime);
  XTestFakeKeyEvent(dpy, v, False, CurrentTime);
  XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
  XFlush(dpy);
  bool handed = false;
  for (long long deadline = now_ns() + 5'000'000'000LL; !handed && wait_event(dpy, deadline);) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == SelectionRequest) handed = answer(dpy, event.xselectionrequest, text);
  }
  std::printf("start %lld\n", start);
  std::fflush(stdout);
  // The clipboard goes back to the text it held, served a while for whoever asks.
  XSetSelectionOwner(dpy, clipboard, window, CurrentTime);
  XFlush(dpy);
  for (long long deadline = now_ns() + 300'000'000LL; wait_event(dpy, deadline);) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == SelectionRequest) answer(dpy, event.xselectionrequest, previous);
  }
  XCloseDisplay(dpy);
  return handed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay" && argc == 4) return relay(argv[2], argv[3]);
  if (mode == "release" && argc == 3) return release(std::atoi(argv[2]));
  if (mode == "post" && argc == 3) return post(argv[2]);
  if (mode == "paste" && argc == 3) return paste(argv[2]);
  std::fprintf(stderr,
               "usage: latency_peers relay DIR TEXT | release HOLD_MS | post DIR | paste TEXT\n");
  return 2;
}
