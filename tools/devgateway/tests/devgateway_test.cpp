// Runs the real devgateway binary on a free port and talks to it over HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zelto_util/base64.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "answers.hpp"
#include "formats.hpp"
#include "png.hpp"
#include "server.hpp"

namespace {

using Json = nlohmann::json;

// Starts the gateway binary as a separate process, sends it HTTP requests and checks status,
// headers, JSON and the media inside. Child owns the process and the pipe from its stdout; Gateway
// reads the port line from that pipe before it builds the client, so a request is sent only after
// the port is known. Balance, ids and remembered idempotency keys are checked through one running
// gateway, so the order of requests within a test matters. Helpers read PNG and WAV bytes on their
// own, without the gateway's code, while JPEG and WebP go through the linked devgateway decoder.
const std::string KEY(devgateway::DEMO_KEY);
// In milliseconds. It bounds the wait for one byte in first_line() and the whole wait in end().
constexpr int HANG_GUARD_MS = 30'000;

// The gateway as a child process; killed by the destructor if still running.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    // The binary's path goes first because it serves both as argv[0] and as the path given to
    // execv.
    args.insert(args.begin(), DEVGATEWAY_BINARY);
    int out[2];
    if (pipe(out) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe that first_line() reads, and its stderr is discarded,
      // so log text never mixes with the port line.
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(out[0]);
      std::vector<char*> argv;
      // The pointers refer into the strings of `args`, which must stay unchanged until execv; the
      // list has to end with a null pointer.
      for (std::string& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which would otherwise run or be flushed twice.
      _exit(127);
    }
    // The parent must drop its own write end: while it stays open the pipe never reports its end,
    // and first_line() on a child that printed nothing would wait out the full guard.
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    // After end() the pid is -1 and the child is already reaped. The test matters because kill()
    // with -1 signals every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait is short; it reaps the child so that no zombie is
      // left.
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // A copy would kill the same process and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Everything the child writes on stdout up to the first line feed (or its
  // end); gives up after HANG_GUARD_MS without output.
  std::string first_line() {
    std::string line;
    char c = 0;
    pollfd p{out_, POLLIN, 0};
    // One byte per read, so nothing after the line feed is taken from the pipe. The guard starts
    // anew for each byte. When the child has gone, poll still reports the descriptor and read
    // returns 0, which ends the loop with what was collected, possibly an empty string.
    while (poll(&p, 1, HANG_GUARD_MS) == 1 && read(out_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }

  // Sends `sig` (none: just waits) and returns the raw wait status; a child
  // still running after HANG_GUARD_MS is killed, so a hang fails instead of
  // blocking the suite.
  int end(int sig = 0) {
    if (sig != 0) {
      kill(pid_, sig);
    }
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs, so this looks every 10 ms: 3000
    // sleeps make up the 30 000 ms guard. The count adds up the sleeps and does not read a clock.
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; waited += 10) {
      if (waited >= HANG_GUARD_MS) {
        // ADD_FAILURE records the failure without returning, so the child is still killed and
        // reaped below.
        ADD_FAILURE() << "the gateway did not end";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10'000);
    }
    // Marks the child as reaped, so the destructor does not signal a pid the system may have given
    // to another process. For the same reason a child is ended only once.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A running gateway with a client connected to its port. Members are destroyed in reverse order,
// so the client goes first and the process is killed after it.
struct Gateway {
  Child child{{"--port", "0"}};
  int port = 0;
  // Optional because the port is not known until the constructor body has read the child's first
  // line.
  std::optional<httplib::Client> client;

  Gateway() {
    const std::string line = child.first_line();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
    // Skips the five characters of "port ", so "port 40123" gives 40123.
    port = std::atoi(line.c_str() + 5);
    client.emplace("127.0.0.1", port);
  }

  // Headers passed in replace the default rather than add to it: a test with its own headers must
  // repeat the Authorization entry, and an empty set sends no key at all.
  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {{"Authorization", "Bearer " + KEY}}) {
    return client->Post(path, headers, body, "application/json");
  }
};

// Four bytes, most significant first, as PNG stores its numbers: 00 00 01 00 gives 256. The step
// through unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint32_t be32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 | static_cast<unsigned char>(s[at + 3]);
}

// A little-endian number of `bytes` bytes (up to 4), as WAV stores them. It starts at the highest
// byte and shifts down to the lowest: 22 56 00 00 in hex gives 0x5622, which is 22050.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

// Checks a PNG's signature, that every chunk's CRC holds, that the image data
// inflates to exactly what IHDR promises; returns its width and height.
std::pair<std::uint32_t, std::uint32_t> check_png(std::string_view png) {
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The first chunk starts at 8 with a 4-byte length and a 4-byte type, so IHDR's data starts at
  // 16: width, then height.
  const std::uint32_t w = be32(png, 16), h = be32(png, 20);
  std::string idat;
  std::string last;
  // A chunk is length, type, data and CRC, so 12 bytes is the smallest one; fewer bytes left over
  // end the walk.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::uint32_t len = be32(png, pos);
    // The CRC covers the type and the data but not the length field, hence 4 + len bytes from pos
    // + 4.
    const std::string_view type_and_data = png.substr(pos + 4, 4 + len);
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size()));
    last = std::string(png.substr(pos + 4, 4));
    EXPECT_EQ(be32(png, pos + 8 + len), crc) << last;
    if (last == "IDAT") {
      // The IDAT chunks together hold one zlib stream, so they are joined before inflating.
      idat += png.substr(pos + 8, len);
    }
    pos += 12 + len;
  }
  // `last` holds the type of the final chunk walked, so a file cut off before its end marker fails
  // here.
  EXPECT_EQ(last, "IEND");
  // Byte 25 is IHDR's colour type: 6 is RGBA with four channels, and anything else is taken as RGB
  // with three.
  const int channels = png[25] == 6 ? 4 : 3;
  // Each row has one filter byte before its pixels, at 8 bits a channel. A 64x32 RGBA picture
  // needs 32 * (1 + 64 * 4) = 8224 bytes.
  std::string raw(static_cast<std::size_t>(h) * (1 + w * channels), '\0');
  uLongf raw_size = static_cast<uLongf>(raw.size());
  // Data that inflates to more than `raw` holds makes uncompress fail; data that inflates to less
  // passes here and is caught by the size comparison below.
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size, reinterpret_cast<const Bytef*>(idat.data()),
                       static_cast<uLong>(idat.size())),
            Z_OK);
  EXPECT_EQ(raw_size, raw.size());
  return {w, h};
}

// Checks a 16-bit mono PCM WAV at 22050 Hz; returns its number of samples.
std::size_t check_wav(std::string_view wav) {
  EXPECT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes, the tag and the size field itself.
  EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le(wav, 16, 4), 16u);
  EXPECT_EQ(le(wav, 20, 2), 1u);  // PCM
  EXPECT_EQ(le(wav, 22, 2), 1u);  // mono
  EXPECT_EQ(le(wav, 24, 4), 22050u);
  EXPECT_EQ(le(wav, 28, 4), 44100u);  // bytes per second
  EXPECT_EQ(le(wav, 32, 2), 2u);
  EXPECT_EQ(le(wav, 34, 2), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le(wav, 40, 4), wav.size() - 44);
  // The header takes 44 bytes and a sample 2. One second is 44 + 44100 = 44144 bytes, which gives
  // 22050 samples.
  return (wav.size() - 44) / 2;
}

// Uses the strict decoder, so missing padding or a line break in the answer fails the test. After
// such a failure the caller goes on with an empty string.
std::string decoded(const Json& base64_text) {
  auto bytes = zelto_util::base64::decode(base64_text.get<std::string>());
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

// The response must exist, so callers assert that first. A missing or non-numeric header makes
// stoll throw, which gtest reports as a failure.
std::int64_t header_int(const httplib::Result& res, const char* name) {
  return std::stoll(res->get_header_value(name));
}

TEST(DevGateway, ChatQuotesTheLastUserMessage) {
  Gateway gw;
  // The last message has two spaces inside and a line feed at its end; the expected reply shows
  // them collapsed and trimmed, and counts two words.
  auto res = gw.post("/oru/v1/chat", R"({"model":"m1","messages":[{"role":"user","content":"first"},)"
                                     R"({"role":"user","content":"second  message\n"}],"stream":false})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const Json body = Json::parse(res->body);
  EXPECT_EQ(body["model"], "m1");
  // Compared as parsed JSON, so key order does not matter. The raw string needs its own delimiter
  // because the text contains )" after "words".
  EXPECT_EQ(body["content"],
            Json::parse(R"json([{"type":"text","text":"You said: \"second message\" (2 words)"}])json"));
  EXPECT_EQ(body["stop_reason"], "end_turn");
  EXPECT_TRUE(body["id"].is_string() && !body["id"].get<std::string>().empty());
  for (const char* key : {"input_tokens", "output_tokens", "cost_ticks"}) {
    EXPECT_TRUE(body["usage"][key].is_number_integer()) << key;
  }
  EXPECT_EQ(res->get_header_value("X-ORU-Model"), "m1");
  EXPECT_EQ(header_int(res, "X-ORU-Cost-Ticks"), body["usage"]["cost_ticks"].get<std::int64_t>());
  EXPECT_FALSE(res->get_header_value("X-ORU-Request-Id").empty());
}

TEST(DevGateway, BalanceCountsDownByEachCostAndIdsDiffer) {
  Gateway gw;
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
  auto first = gw.post("/oru/v1/chat", chat);
  auto second = gw.post("/oru/v1/images/generate", R"({"model":"i","prompt":"p","size":"16x16"})");
  ASSERT_TRUE(first && second);
  EXPECT_GT(header_int(second, "X-ORU-Cost-Ticks"), 0);
  // The first answer's balance already includes its own charge, so only the second cost lies
  // between them: a balance of 1000 and then a cost of 40 must give 960.
  EXPECT_EQ(header_int(second, "X-ORU-Balance-After"),
            header_int(first, "X-ORU-Balance-After") - header_int(second, "X-ORU-Cost-Ticks"));
  EXPECT_NE(first->get_header_value("X-ORU-Request-Id"), second->get_header_value("X-ORU-Request-Id"));
  // Media records carry the same bookkeeping in the body.
  const Json body = Json::parse(second->body);
  EXPECT_EQ(body["cost_ticks"], header_int(second, "X-ORU-Cost-Ticks"));
  EXPECT_EQ(body["balance_after"], header_int(second, "X-ORU-Balance-After"));
  EXPECT_EQ(body["request_id"], second->get_header_value("X-ORU-Request-Id"));
}

// A repeated Idempotency-Key is answered as its first request was, and not
// charged again; the key with another body is a 409 in the error shape.
TEST(DevGateway, ARepeatedKeyGetsTheFirstAnswerUnpaid) {
  Gateway gw;
  const std::string image = R"({"model":"i","prompt":"p","size":"16x16"})";
  // The Authorization entry is repeated because these headers replace the default ones of post().
  const httplib::Headers keyed = {{"Authorization", std::string("Bearer ") + KEY}, {"Idempotency-Key", "job-1"}};
  auto first = gw.post("/oru/v1/images/generate", image, keyed);
  auto again = gw.post("/oru/v1/images/generate", image, keyed);
  // The same key with only the prompt changed, from p to q, which is enough to make it a conflict.
  auto other = gw.post("/oru/v1/images/generate", R"({"model":"i","prompt":"q","size":"16x16"})", keyed);
  auto unkeyed = gw.post("/oru/v1/images/generate", image);
  ASSERT_TRUE(first && again && other && unkeyed);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(again->status, 200);
  // Equal bodies include the request id and the balance, so the stored answer is returned and not
  // a new one made for the same prompt.
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(again->get_header_value("X-ORU-Request-Id"), first->get_header_value("X-ORU-Request-Id"));
  EXPECT_EQ(other->status, 409);
  EXPECT_EQ(Json::parse(other->body)["error"]["code"], "idempotency_key_conflict");
  // Only the unkeyed request was charged after the first.
  EXPECT_EQ(header_int(unkeyed, "X-ORU-Balance-After"),
            header_int(first, "X-ORU-Balance-After") - header_int(unkeyed, "X-ORU-Cost-Ticks"));
}

TEST(DevGateway, ImagesAreOfTheAskedFormatCountAndSize) {
  // `extra` is pasted into the request just before its closing brace, so a non-empty one starts
  // with a comma.
  struct Case {
    const char* extra;
    std::size_t count;
    std::uint32_t width, height;
    const char* format = "png";
  };
  // Without a size the picture is 256x256. Sides are clamped to 16 to 1024, so 8x5000 becomes
  // 16x1024. A 2:1 ratio keeps the width at 256 and halves the height to 128. The request word jpg
  // is reported as jpeg.
  const Case cases[] = {
      {"", 1, 256, 256},
      {R"(,"count":3,"size":"64x32")", 3, 64, 32},
      {R"(,"count":10,"size":"8x5000")", 10, 16, 1024},
      {R"(,"aspect_ratio":"2:1","output_format":"png")", 1, 256, 128},
      {R"(,"count":2,"size":"48x40","output_format":"jpeg")", 2, 48, 40, "jpeg"},
      {R"(,"size":"20x30","output_format":"jpg")", 1, 20, 30, "jpeg"},
      {R"(,"size":"30x20","output_format":"webp","background":"transparent")", 1, 30, 20, "webp"},
  };
  Gateway gw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto res = gw.post("/oru/v1/images/generate", std::string(R"({"model":"img","prompt":"a duck")") + c.extra + "}");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json body = Json::parse(res->body);
    EXPECT_EQ(body["model"], "img");
    // Must stop the test on a mismatch, since the loop below indexes the array up to the expected
    // count.
    ASSERT_EQ(body["images"].size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      const Json& item = body["images"][i];
      EXPECT_EQ(item["format"], c.format);
      EXPECT_EQ(item["index"], i);
      const std::string bytes = decoded(item["base64"]);
      if (item["format"] == "png") {
        // PNG is checked by the test's own reader, which does not depend on the gateway's decoder.
        EXPECT_EQ(check_png(bytes), std::make_pair(c.width, c.height));
        continue;
      }
      // The bytes are what the format word says, whole, at the asked size.
      const auto format = devgateway::format_of(bytes);
      ASSERT_TRUE(format);
      EXPECT_EQ(devgateway::format_word(*format), c.format);
      auto image = devgateway::decode(bytes, *format);
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(c.width, c.height));
    }
  }

  // Drawn from the prompt: the same prompt gives the same picture, another a different one.
  auto draw = [&](const char* prompt) {
    auto res = gw.post("/oru/v1/images/generate", Json{{"model", "img"}, {"prompt", prompt}}.dump());
    return Json::parse(res->body)["images"][0]["base64"].get<std::string>();
  };
  // Equal Base64 text means equal file bytes, so both the drawing and the encoding have to be
  // deterministic.
  EXPECT_EQ(draw("a duck"), draw("a duck"));
  EXPECT_NE(draw("a duck"), draw("a swan"));
}

TEST(DevGateway, EditAnswersTheInvertedPictureInItsOwnFormat) {
  devgateway::Image input(3, 2);
  for (std::size_t i = 0; i < input.rgba.size(); ++i) {
    // The cast wraps modulo 256 and so gives varied bytes: i = 7 is 287, stored as 31.
    input.rgba[i] = static_cast<std::uint8_t>(i * 41);
  }
  input.rgba[3] = 128;  // one half-transparent pixel keeps its alpha
  Gateway gw;
  // Both formats have to survive encoding and decoding without loss, because the result is
  // compared byte for byte.
  for (const devgateway::Format format : {devgateway::Format::Png, devgateway::Format::Webp}) {
    SCOPED_TRACE(devgateway::format_word(format));
    const Json request{{"model", "e"},
                       {"prompt", "invert"},
                       {"input_images", {zelto_util::base64::encode(devgateway::encode(input, format))}}};
    auto res = gw.post("/oru/v1/images/edit", request.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json body = Json::parse(res->body);
    ASSERT_EQ(body["images"].size(), 1u);
    EXPECT_EQ(body["images"][0]["format"], devgateway::format_word(format));
    const std::string bytes = decoded(body["images"][0]["base64"]);
    if (format == devgateway::Format::Png) {
      EXPECT_EQ(check_png(bytes), std::make_pair(3u, 2u));
    }
    auto output = devgateway::decode(bytes, format);
    ASSERT_TRUE(output) << output.error();
    for (std::size_t i = 0; i < input.rgba.size(); ++i) {
      // Every fourth byte is alpha and stays as it was; colour bytes are inverted, so byte 1,
      // which is 41, comes back as 214.
      EXPECT_EQ(output->rgba[i], i % 4 == 3 ? input.rgba[i] : 255 - input.rgba[i]) << i;
    }
  }

  // JPEG is lossy: a flat colour comes back near its complement.
  devgateway::Image flat(16, 16);
  for (std::size_t i = 0; i < flat.rgba.size(); i += 4) {
    flat.rgba[i] = 200;
    flat.rgba[i + 1] = 40;
    flat.rgba[i + 2] = 90;
  }
  const Json request{
      {"model", "e"},
      {"prompt", "invert"},
      {"input_images", {zelto_util::base64::encode(devgateway::encode(flat, devgateway::Format::Jpeg))}}};
  auto res = gw.post("/oru/v1/images/edit", request.dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const Json body = Json::parse(res->body);
  EXPECT_EQ(body["images"][0]["format"], "jpeg");
  auto output = devgateway::decode(decoded(body["images"][0]["base64"]), devgateway::Format::Jpeg);
  ASSERT_TRUE(output) << output.error();
  ASSERT_EQ(output->width, 16u);
  const std::uint8_t* middle = output->at(8, 8);
  // The complements of 200, 40 and 90 are 55, 215 and 165. The margin of 8 covers two lossy
  // passes, the input's encoding and the answer's.
  EXPECT_NEAR(middle[0], 55, 8);
  EXPECT_NEAR(middle[1], 215, 8);
  EXPECT_NEAR(middle[2], 165, 8);
}

TEST(DevGateway, EditRefusesWhatItCannotDecode) {
  std::string bad_crc = devgateway::encode_png(devgateway::Image(2, 2));
  // Byte 20 is the first byte of the height in IHDR (8 signature, 4 length, 4 type, 4 width).
  // Flipping a bit there leaves the stored CRC wrong while the signature still marks the data as a
  // PNG.
  bad_crc[20] ^= 1;
  // The rows go from text that is not Base64, through valid Base64 that is no image, to images
  // with a right signature and damaged contents. Literals with NUL bytes pass their length, since
  // they would otherwise end at the first NUL.
  const struct {
    std::string input;
    std::string message;  // the start of the error's message
  } cases[] = {
      {"@@not base64@@", "input_images[0] is not valid Base64: Invalid symbol 64, offset 0."},
      {"Zm9vYg", "input_images[0] is not valid Base64: Invalid padding"},  // the program always pads
      {"Zm 9v", "input_images[0] is not valid Base64: Invalid symbol 32, offset 2."},
      {zelto_util::base64::encode("plain text"), "input_images[0] is not an image"},
      {zelto_util::base64::encode(bad_crc), "input_images[0] is a damaged PNG: "},
      {zelto_util::base64::encode(std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10)),
       "input_images[0] is a damaged JPEG: "},
      {zelto_util::base64::encode(std::string("RIFF\x1a\0\0\0WEBPVP8L", 16)), "input_images[0] is a damaged WebP: "},
  };
  Gateway gw;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Json request = {{"model", "e"}, {"prompt", "p"}, {"input_images", {c.input}}};
    auto res = gw.post("/oru/v1/images/edit", request.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    const Json body = Json::parse(res->body);
    EXPECT_EQ(body["error"]["code"], "invalid_image");
    ASSERT_TRUE(body["error"]["message"].is_string());
    // Only the start is compared; for damaged images the text after the colon is left open.
    EXPECT_EQ(body["error"]["message"].get<std::string>().substr(0, c.message.size()), c.message);
    EXPECT_EQ(res->get_header_value("X-ORU-Cost-Ticks"), "0");
  }
}

// The image types media edit sends that are not PNG, JPEG or WebP: the demo
// cannot decode them, so it answers a new picture and says so in its log.
TEST(DevGateway, EditAnswersOtherImageTypesWithANewPicture) {
  // The second word is the type as the log note names it. In the HEIF entry the literal is split
  // after \x18 because the f of "ftyp" is a hex digit and would be read as part of the escape.
  const std::pair<std::string, std::string> inputs[] = {
      {"GIF89a\x01\0\x01\0", "a GIF"},
      {std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18), "a BMP"},
      {std::string("MM\0*\0\0\0\x08", 8), "a TIFF"},
      {std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0",
                   16),
       "a HEIF or HEIC"},
  };
  const auto& endpoints = devgateway::endpoints();
  // The note is not in the HTTP answer and the child's stderr is discarded, so the endpoint's
  // function is looked up here and called directly in the test process.
  const auto edit = std::find_if(endpoints.begin(), endpoints.end(),
                                 [](const devgateway::Endpoint& e) { return e.path == "/oru/v1/images/edit"; });
  ASSERT_NE(edit, endpoints.end());
  Gateway gw;
  for (const auto& [bytes, type] : inputs) {
    SCOPED_TRACE(type);
    const Json request{
        {"model", "e"}, {"prompt", "make it blue"}, {"input_images", {zelto_util::base64::encode(bytes)}}};
    auto res = gw.post("/oru/v1/images/edit", request.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json body = Json::parse(res->body);
    ASSERT_EQ(body["images"].size(), 1u);
    EXPECT_EQ(body["images"][0]["format"], "png");
    // The new picture has the default size and is a PNG, whatever type the input had.
    EXPECT_EQ(check_png(decoded(body["images"][0]["base64"])), std::make_pair(256u, 256u));

    // The endpoint takes devgateway's own Json type, so the request is converted by writing it out
    // and parsing it again.
    const devgateway::Json ordered = devgateway::Json::parse(request.dump());
    const devgateway::Answer answer = edit->answer(devgateway::Call{ordered, "e", "dev-1"});
    EXPECT_EQ(answer.note,
              "edit: the input is " + type + ", which this gateway cannot decode; answered with a new picture");
  }
}

TEST(DevGateway, TransparentBackgroundGivesAnAlphaCutout) {
  Gateway gw;
  for (const char* background : {"transparent", "white"}) {
    SCOPED_TRACE(background);
    const Json request{{"model", "img"}, {"prompt", "a fox"}, {"size", "64x64"}, {"background", background}};
    auto res = gw.post("/oru/v1/images/generate", request.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto image = devgateway::decode_png(decoded(Json::parse(res->body)["images"][0]["base64"]));
    ASSERT_TRUE(image) << image.error();
    const bool transparent = std::string_view(background) == "transparent";
    // Index 3 is alpha. The corner lies outside the drawn subject and is clear only for
    // "transparent"; the centre of the 64x64 picture is opaque in both cases.
    EXPECT_EQ(image->at(0, 0)[3], transparent ? 0 : 255);
    EXPECT_EQ(image->at(32, 32)[3], 255);
  }
}

TEST(DevGateway, SpeechAndMusicAreWavFiles) {
  Gateway gw;
  auto tts = gw.post("/oru/v1/audio/tts", R"({"model":"t","text":"hello"})");
  ASSERT_TRUE(tts);
  ASSERT_EQ(tts->status, 200) << tts->body;
  const Json speech = Json::parse(tts->body);
  EXPECT_EQ(speech["format"], "wav");
  EXPECT_EQ(speech["model"], "t");
  const std::string wav = decoded(speech["audio_base64"]);
  // size_bytes counts the decoded file, not the longer Base64 text.
  EXPECT_EQ(speech["size_bytes"], wav.size());
  // More than 5512 samples, which is a quarter of a second at 22050 Hz.
  EXPECT_GT(check_wav(wav), 22050u / 4);

  struct Case {
    const char* extra;
    std::size_t seconds;
  };
  // Without a duration the clip lasts 5 seconds; others are clamped to 1 to 30, so 99 gives 30 and
  // 0 gives 1. Two seconds must be exactly 44100 samples.
  for (const Case& c : {Case{"", 5}, Case{R"(,"duration_seconds":2)", 2}, Case{R"(,"duration_seconds":99)", 30},
                        Case{R"(,"duration_seconds":0)", 1}}) {
    SCOPED_TRACE(c.extra);
    auto res = gw.post("/oru/v1/audio/music", std::string(R"({"model":"mu","prompt":"jazz")") + c.extra + "}");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json music = Json::parse(res->body);
    ASSERT_EQ(music["audio_clips"].size(), 1u);
    const Json& clip = music["audio_clips"][0];
    EXPECT_EQ(clip["format"], "wav");
    EXPECT_EQ(clip["index"], 0);
    const std::string clip_wav = decoded(clip["base64"]);
    EXPECT_EQ(clip["size_bytes"], clip_wav.size());
    EXPECT_EQ(check_wav(clip_wav), c.seconds * 22050);
  }
}

TEST(DevGateway, FailuresAnswerWithTheErrorObject) {
  struct Case {
    const char* name;
    std::string method, path, body;
    httplib::Headers headers;
    int status;
    std::string code;
  };
  // The rows that are not about keys authenticate with X-API-Key, so they also show that this
  // header is accepted without a bearer token.
  const httplib::Headers key{{"X-API-Key", KEY}};
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // An empty bearer token counts as no key, while a wrong one is invalid. When both headers are
  // sent both must hold the demo key, so a right one does not make up for a wrong one.
  const Case cases[] = {
      {"no key headers", "POST", "/oru/v1/chat", chat, {}, 401, "missing_api_key"},
      {"an empty bearer token", "POST", "/oru/v1/chat", chat, {{"Authorization", "Bearer "}}, 401, "missing_api_key"},
      {"another bearer token",
       "POST",
       "/oru/v1/chat",
       chat,
       {{"Authorization", "Bearer sk-real-key"}},
       401,
       "invalid_api_key"},
      {"another X-API-Key", "POST", "/oru/v1/chat", chat, {{"X-API-Key", "sk-real-key"}}, 401, "invalid_api_key"},
      {"the demo key beside another",
       "POST",
       "/oru/v1/chat",
       chat,
       {{"Authorization", "Bearer " + KEY}, {"X-API-Key", "sk-real-key"}},
       401,
       "invalid_api_key"},
      {"no images", "POST", "/oru/v1/images/generate", R"({"prompt":"p","count":0})", key, 400, "invalid_count"},
      {"more images than the limit", "POST", "/oru/v1/images/generate", R"({"prompt":"p","count":11})", key, 400,
       "invalid_count"},
      {"a format it does not make", "POST", "/oru/v1/images/generate", R"({"prompt":"p","output_format":"gif"})", key,
       400, "unsupported_format"},
      {"a transparent jpeg", "POST", "/oru/v1/images/generate",
       R"({"prompt":"p","output_format":"jpeg","background":"transparent"})", key, 400, "invalid_request"},
      {"video", "POST", "/oru/v1/video/generate", R"({"model":"v","prompt":"p"})", key, 501, "unsupported_model"},
      {"unknown path", "POST", "/oru/v1/nothing", "{}", key, 404, "not_found"},
      {"malformed JSON", "POST", "/oru/v1/chat", R"({"model":)", key, 400, "invalid_json"},
      {"not an object", "POST", "/oru/v1/chat", "[]", key, 400, "invalid_request"},
      {"no messages", "POST", "/oru/v1/chat", R"({"model":"m"})", key, 400, "invalid_request"},
      {"prompt of the wrong type", "POST", "/oru/v1/images/generate", R"({"prompt":7})", key, 400, "invalid_request"},
      {"unreadable size", "POST", "/oru/v1/images/generate", R"({"prompt":"p","size":"big"})", key, 400,
       "invalid_size"},
      {"GET on an endpoint", "GET", "/oru/v1/chat", "", key, 405, "method_not_allowed"},
  };
  Gateway gw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "GET" ? gw.client->Get(c.path, c.headers) : gw.post(c.path, c.body, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const Json body = Json::parse(res->body);
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_TRUE(body["error"]["message"].is_string());
    EXPECT_TRUE(body["error"]["type"].is_string());
    EXPECT_FALSE(res->get_header_value("X-ORU-Request-Id").empty());
    // A refused request still gets an id but costs nothing.
    EXPECT_EQ(res->get_header_value("X-ORU-Cost-Ticks"), "0");
  }

  // The texts the program shows for the refusals a user meets.
  for (const auto& [path, body, headers, error] : {
           // The tuples in the list must all have one type, so the bodies are std::string and the
           // headers httplib::Headers in each of them, while plain literals become const char*.
           std::tuple{
               "/oru/v1/chat", chat, httplib::Headers{{"Authorization", "Bearer sk-real-key"}},
               R"({"error":{"message":"the API key is not valid","code":"invalid_api_key","type":"authentication"}})"},
           std::tuple{"/oru/v1/images/generate", std::string(R"({"prompt":"p","count":12})"), key,
                      R"({"error":{"message":"count must be from 1 to 10, got 12","code":"invalid_count",)"
                      R"("type":"invalid_request"}})"},
           std::tuple{"/oru/v1/images/generate", std::string(R"({"prompt":"p","output_format":"mp3"})"), key,
                      R"({"error":{"message":"output_format must be png, jpeg or webp, got 'mp3'",)"
                      R"("code":"unsupported_format","type":"invalid_request"}})"},
       }) {
    SCOPED_TRACE(path);
    auto res = gw.post(path, body, headers);
    ASSERT_TRUE(res);
    // Compared as text, so the order of message, code and type and the absence of spaces matter
    // here, unlike in the parsed comparisons.
    EXPECT_EQ(res->body, error);
  }

  auto video = gw.post("/oru/v1/video/generate", R"({"model":"v","prompt":"p"})");
  ASSERT_TRUE(video);
  EXPECT_EQ(Json::parse(video->body),
            Json::parse(R"({"error":{"message":"video generation is not available on the demo gateway",)"
                        R"("code":"unsupported_model","type":"unsupported"}})"));
}

// scripts/demo prints the key for the user to paste: the one the gateway takes.
TEST(DevGateway, TheDemoScriptHandsOutTheKeyItTakes) {
  std::ifstream script(DEMO_SCRIPT);
  const std::string text{std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>()};
  // A script that cannot be opened gives an empty text, so this also catches a wrong path.
  ASSERT_FALSE(text.empty()) << DEMO_SCRIPT;
  // The leading line feed ties the match to the start of a line, so a longer name ending in
  // demo_key does not match.
  const std::size_t at = text.find("\ndemo_key=" + KEY);
  ASSERT_NE(at, std::string::npos);
  // "\ndemo_key=" is 10 characters, so `end` is the position just after the key. A space or line
  // feed must follow, otherwise the script's key would only begin with the gateway's.
  const std::size_t end = at + 10 + KEY.size();
  EXPECT_TRUE(end < text.size() && (text[end] == ' ' || text[end] == '\n')) << "a longer key than the gateway's";
}

TEST(DevGateway, StopSignalsEndItWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Gateway gw;
    // An answered request proves that the gateway is serving before the signal is sent.
    ASSERT_TRUE(gw.post("/oru/v1/chat", R"({"messages":[{"role":"user","content":"hi"}]})"));
    const int status = gw.child.end(sig);
    // True only when the process exited by itself; one killed by the signal's default action would
    // fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // At once, before a single request: the signal may come before it serves.
  Gateway early;
  const int status = early.child.end(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DevGateway, RefusesBadArgumentsAndATakenPort) {
  // The first row spells out its type so that the list's type can be deduced; the others take it
  // over. They cover a port that is no number, one above 65535, a missing value and an unknown
  // option.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--port", "http"}, {"--port", "70000"}, {"--port"}, {"--verbose"}}) {
    Child child(args);
    const int status = child.end();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
  Gateway first;
  // `first` stays alive to the end of the test, so its port is still taken when the second gateway
  // tries it.
  Child second({"--port", std::to_string(first.port)});
  // An empty line means the pipe ended without output: no port is announced when it could not be
  // taken. The exit status 1 sets this apart from the 2 for bad arguments.
  EXPECT_EQ(second.first_line(), "");
  const int status = second.end();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
