/*
 * Tests the media calls from request to response: the exact JSON a request is encoded to, the
 * rules and error positions of decoding, and whole calls against a fake gateway. In the gateway
 * tests, answers are queued first, the client's calls use them up in order, and the recorded
 * requests or the decoded responses are then checked. Decoded payloads may point into the answer's
 * body instead of holding a copy, so several tests check where a payload lies and what owns it.
 * The last tests compare bodies and images kept in files with the same data kept in memory.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/video.hpp>
#include <testing/process.hpp>
#include <zelto_util/base64.hpp>

#include "fake_transport.hpp"
#include "outcomes.hpp"
#include "support.hpp"

namespace keltram_sdk {
namespace {

using test::expect_outcomes;
using test::json_of;

// Declared members come out in a fixed order, whatever order they were assigned in, followed by
// the extra members. Members that were not set are left out.
TEST(MediaEncode, EncodesImageRequestsInDeclaredOrder) {
  ImageRequest minimal;
  minimal.model = "grok-imagine-image";
  minimal.prompt = "a duck";
  EXPECT_EQ(json_of(minimal), R"({"model":"grok-imagine-image","prompt":"a duck"})");

  // Zero is a set value and is sent; only a count that was never assigned is left out.
  minimal.count = 0;
  EXPECT_EQ(json_of(minimal), R"({"model":"grok-imagine-image","prompt":"a duck","count":0})");

  ImageRequest full;
  full.model = "m";
  full.prompt = "p";
  full.count = 2;
  full.size = "1024x1024";
  full.aspect_ratio = "16:9";
  full.quality = "hd";
  full.output_format = "png";
  full.style = "vivid";
  full.background = "transparent";
  full.image_url = "https://e/i.png";
  full.topology = "quad";
  full.target_polycount = 30000;
  full.symmetry_mode = "auto";
  full.pose_mode = "t-pose";
  full.enable_pbr = false;
  // The extra members are written last and sorted by key, so negative precedes seed although it
  // was given second. Inside a value the original order stays, and a null there is kept.
  full.extra = {{"seed", 7}, {"negative", Json::parse(R"({"z":"blur","a":null})")}};
  EXPECT_EQ(json_of(full),
            R"({"model":"m","prompt":"p","count":2,"size":"1024x1024","aspect_ratio":"16:9","quality":"hd",)"
            R"("output_format":"png","style":"vivid","background":"transparent","image_url":"https://e/i.png",)"
            R"("topology":"quad","target_polycount":30000,"symmetry_mode":"auto","pose_mode":"t-pose",)"
            R"("enable_pbr":false,"negative":{"z":"blur","a":null},"seed":7})");

  ImageEditRequest edit;
  edit.model = "gpt-image-1";
  edit.prompt = "make it \"blue\"";
  // Unlike the optional members, input_images is written even when it is empty, as [].
  EXPECT_EQ(json_of(edit), R"({"model":"gpt-image-1","prompt":"make it \"blue\"","input_images":[]})");
  // The characters + and / of the Base64 alphabet go out without escaping.
  edit.input_images = {"QUJD", "+/8="};
  edit.count = 1;
  edit.size = "512x512";
  EXPECT_EQ(json_of(edit), R"({"model":"gpt-image-1","prompt":"make it \"blue\"","input_images":["QUJD","+/8="],)"
                           R"("count":1,"size":"512x512"})");
}

TEST(MediaEncode, EncodesVideoMusicAndSpeechRequestsInDeclaredOrder) {
  VideoRequest video;
  video.model = "v";
  video.prompt = "waves";
  EXPECT_EQ(json_of(video), R"({"model":"v","prompt":"waves"})");
  video.duration_seconds = 8;
  video.aspect_ratio = "9:16";
  // Extra members follow the last declared one that was set, here aspect_ratio.
  video.extra = {{"fps", 24}};
  EXPECT_EQ(json_of(video), R"({"model":"v","prompt":"waves","duration_seconds":8,"aspect_ratio":"9:16","fps":24})");

  MusicRequest music;
  music.model = "mu";
  music.prompt = "jazz";
  EXPECT_EQ(json_of(music), R"({"model":"mu","prompt":"jazz"})");
  // The encoder does not check ranges: a negative duration is written as given.
  music.duration_seconds = -1;
  EXPECT_EQ(json_of(music), R"({"model":"mu","prompt":"jazz","duration_seconds":-1})");

  TextToSpeechRequest speech;
  speech.model = "tts-1";
  speech.text = "line one\nline two";
  EXPECT_EQ(json_of(speech), R"({"model":"tts-1","text":"line one\nline two"})");
  speech.voice = "alloy";
  speech.format = "mp3";
  // A whole speed loses its fraction, so 1.0 is sent as 1, while 1.25 below keeps its digits.
  speech.speed = 1.0;
  EXPECT_EQ(json_of(speech),
            R"({"model":"tts-1","text":"line one\nline two","voice":"alloy","format":"mp3","speed":1})");
  speech.speed = 1.25;
  EXPECT_EQ(json_of(speech),
            R"({"model":"tts-1","text":"line one\nline two","voice":"alloy","format":"mp3","speed":1.25})");
}

TEST(MediaDecode, DecodesImageResponsesByTheirRules) {
  // Each pair holds a body and the error expected for it, an empty error meaning that decoding
  // succeeds. A type or range error points at the first character of the value, a duplicate at the
  // opening quote of the second key, a missing field at the closing brace of its object. For
  // example, {"model": is nine characters long, so a bad value after it is at column 10. A null is
  // accepted for images but for none of the other members tried, and 9223372036854775808 is 2^63,
  // one more than a signed 64-bit integer holds.
  expect_outcomes<ImageResponse>({
      {R"({})", ""},
      {R"({"images":null})", ""},
      {R"({"images":[],"id":"x","url":"https://e/"})", ""},
      {R"({"images":{}})", "invalid type: an object, expected an array at line 1 column 11"},
      {R"({"model":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"cost_ticks":null})", "invalid type: null, expected a 64-bit integer at line 1 column 15"},
      {R"({"balance_after":null})", "invalid type: null, expected a 64-bit integer at line 1 column 18"},
      {R"({"request_id":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"cost_ticks":1.5})", "invalid type: floating point `1.5`, expected a 64-bit integer at line 1 column 15"},
      {R"({"cost_ticks":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected a 64-bit integer at line 1 column 15"},
      {R"({"balance_after":-9223372036854775808})", ""},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 14"},
      {R"({"x":tru,"model":"m"})", "invalid literal at line 1 column 6"},
      {R"({"model":"m"}x)", "trailing characters at line 1 column 14"},
      // The items themselves need all three members.
      {R"({"images":[{"base64":"QQ==","format":"png","index":0}]})", ""},
      {R"({"images":[{"format":"png","index":0}]})", "missing field `base64` at line 1 column 37"},
      {R"({"images":[{"base64":"QQ==","index":0}]})", "missing field `format` at line 1 column 38"},
      {R"({"images":[{"base64":"QQ==","format":"png"}]})", "missing field `index` at line 1 column 43"},
      {R"({"images":[{"base64":null,"format":"png","index":0}]})",
       "invalid type: null, expected a string at line 1 column 22"},
      {R"({"images":[{"base64":"QQ==","format":null,"index":0}]})",
       "invalid type: null, expected a string at line 1 column 38"},
      {R"({"images":[{"base64":"QQ==","format":"png","index":null}]})",
       "invalid type: null, expected a 32-bit integer at line 1 column 52"},
      {R"({"images":[{"base64":"QQ==","format":"png","index":2147483648}]})",
       "invalid value: integer `2147483648`, expected a 32-bit integer at line 1 column 52"},
      {R"({"images":[{"base64":"QQ==","format":"png","index":0.0}]})",
       "invalid type: floating point `0.0`, expected a 32-bit integer at line 1 column 52"},
      {R"({"images":[{"base64":"QQ==","base64":"QQ==","format":"png","index":0}]})",
       "duplicate field `base64` at line 1 column 29"},
      {R"({"images":[{"base64":7,"format":"png","index":0}]})",
       "invalid type: integer `7`, expected a string at line 1 column 22"},
  });

  // Unknown members such as url are skipped, and an item's members may come in any order. A
  // negative index and empty strings are accepted, since only type and range are checked.
  auto decoded = decode_json<ImageResponse>(
      R"({"images":[{"base64":"QQ==","format":"png","index":0,"url":"u"},{"index":-3,"format":"","base64":""}],)"
      R"("model":"grok-imagine-image","cost_ticks":5,"balance_after":-2,"request_id":"r1"})");
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->images.size(), 2u);
  EXPECT_EQ(decoded->images[0].base64, "QQ==");
  EXPECT_EQ(decoded->images[0].format, "png");
  EXPECT_EQ(decoded->images[1].index, -3);
  EXPECT_EQ(decoded->images[1].base64, "");
  EXPECT_EQ(decoded->model, "grok-imagine-image");
  EXPECT_EQ(decoded->cost_ticks, 5);
  EXPECT_EQ(decoded->balance_after, -2);
  EXPECT_EQ(decoded->request_id, "r1");
}

TEST(MediaDecode, DecodesVideoResponsesByTheirRules) {
  // A complete item. The failing item cases below each leave out or spoil one of its members.
  const std::string item = R"({"base64":"QQ==","format":"mp4","size_bytes":1,"index":0})";
  // Both videos and model are required here, and a null videos is an error, unlike a null images
  // in an image response. The size 1e3 is refused although its value is whole, because the written
  // form decides whether a number is an integer. A broken literal fails the decode even inside an
  // unknown member.
  expect_outcomes<VideoResponse>({
      {R"({"videos":[],"model":"v"})", ""},
      {R"({"videos":[)" + item + R"(],"model":"v","cost_ticks":1,"balance_after":2,"request_id":"r"})", ""},
      {R"({"model":"v"})", "missing field `videos` at line 1 column 13"},
      {R"({"videos":[]})", "missing field `model` at line 1 column 13"},
      {R"({"videos":null,"model":"v"})", "invalid type: null, expected an array at line 1 column 11"},
      {R"({"videos":[],"model":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"videos":[],"model":"v","request_id":null})", "invalid type: null, expected a string at line 1 column 39"},
      {R"({"videos":[],"videos":[],"model":"v"})", "duplicate field `videos` at line 1 column 14"},
      {R"({"videos":[{"base64":"QQ==","format":"mp4","index":0}],"model":"v"})",
       "missing field `size_bytes` at line 1 column 53"},
      {R"({"videos":[{"base64":"QQ==","format":"mp4","size_bytes":1}],"model":"v"})",
       "missing field `index` at line 1 column 58"},
      {R"({"videos":[{"format":"mp4","size_bytes":1,"index":0}],"model":"v"})",
       "missing field `base64` at line 1 column 52"},
      {R"({"videos":[{"base64":"QQ==","size_bytes":1,"index":0}],"model":"v"})",
       "missing field `format` at line 1 column 53"},
      {R"({"videos":[{"base64":"QQ==","format":"mp4","size_bytes":1e3,"index":0}],"model":"v"})",
       "invalid type: floating point `1e3`, expected a 64-bit integer at line 1 column 57"},
      {R"({"videos":[],"model":"v","extra":[tru]})", "invalid literal at line 1 column 35"},
  });
}

TEST(MediaDecode, DecodesMusicResponsesByTheirRules) {
  // Of a clip's members only base64 is required. The others may be absent but not null, and
  // -2147483649 is one below the smallest 32-bit integer. White space after the document is
  // skipped, so the trailing text is reported at column 20 and not at the blank in column 19.
  expect_outcomes<MusicResponse>({
      {R"({})", ""},
      {R"({"audio_clips":null})", "invalid type: null, expected an array at line 1 column 16"},
      {R"({"model":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"audio_clips":[{}]})", "missing field `base64` at line 1 column 18"},
      {R"({"audio_clips":[{"base64":"QQ==","format":null}]})",
       "invalid type: null, expected a string at line 1 column 43"},
      {R"({"audio_clips":[{"base64":"QQ==","size_bytes":null}]})",
       "invalid type: null, expected a 64-bit integer at line 1 column 47"},
      {R"({"audio_clips":[{"base64":"QQ==","index":-2147483649}]})",
       "invalid value: integer `-2147483649`, expected a 32-bit integer at line 1 column 42"},
      {R"({"cost_ticks":2,"cost_ticks":2})", "duplicate field `cost_ticks` at line 1 column 17"},
      {R"({"audio_clips":[]} [])", "trailing characters at line 1 column 20"},
  });

  // Members that a clip leaves out take their defaults: an empty string or 0.
  auto clip_only = decode_json<MusicResponse>(R"({"audio_clips":[{"base64":"QQ=="}]})");
  ASSERT_TRUE(clip_only) << clip_only.error();
  ASSERT_EQ(clip_only->audio_clips.size(), 1u);
  EXPECT_EQ(clip_only->audio_clips[0].base64, "QQ==");
  EXPECT_EQ(clip_only->audio_clips[0].format, "");
  EXPECT_EQ(clip_only->audio_clips[0].size_bytes, 0);
  EXPECT_EQ(clip_only->audio_clips[0].index, 0);
  EXPECT_EQ(clip_only->model, "");
}

TEST(MediaDecode, DecodesSpeechResponsesByTheirRules) {
  // The four required members without the braces, so that cases can append to them. The text is 67
  // characters long; with the opening brace and a comma before it, an appended member starts at
  // column 70, where the duplicate model is reported.
  const std::string base = R"("audio_base64":"QQ==","format":"mp3","size_bytes":1,"model":"tts-1")";
  expect_outcomes<TextToSpeechResponse>({
      {"{" + base + "}", ""},
      {"{" + base + R"(,"cost_ticks":1,"balance_after":2,"request_id":"r"})", ""},
      {R"({"format":"mp3","size_bytes":1,"model":"tts-1"})", "missing field `audio_base64` at line 1 column 47"},
      {R"({"audio_base64":"QQ==","size_bytes":1,"model":"tts-1"})", "missing field `format` at line 1 column 54"},
      {R"({"audio_base64":"QQ==","format":"mp3","model":"tts-1"})", "missing field `size_bytes` at line 1 column 54"},
      {R"({"audio_base64":"QQ==","format":"mp3","size_bytes":1})", "missing field `model` at line 1 column 53"},
      {"{" + base + R"(,"request_id":null})", "invalid type: null, expected a string at line 1 column 83"},
      {"{" + base + R"(,"cost_ticks":0.5})",
       "invalid type: floating point `0.5`, expected a 64-bit integer at line 1 column 83"},
      {"{" + base + R"(,"model":"x"})", "duplicate field `model` at line 1 column 70"},
      {R"({"audio_base64":null,"format":"mp3","size_bytes":1,"model":"tts-1"})",
       "invalid type: null, expected a string at line 1 column 17"},
      {"{" + base + R"(,"audio":{"a":}})", "expected value at line 1 column 83"},
  });

  auto body = padded_body("{" + base + "}");
  // The type_identity argument carries no data; it selects the response type to decode into.
  auto decoded = decode(std::type_identity<TextToSpeechResponse>{}, body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->audio_base64, "QQ==");
  // The payload is the very range inside the body, not a copy of it.
  EXPECT_EQ(decoded->audio_base64.data(), body->data() + body->find("QQ=="));
  // The payload's owner is the body itself, so the text stays valid for as long as the payload
  // holds that owner.
  EXPECT_EQ(decoded->audio_base64.owner().get(), body.get());
  EXPECT_EQ(decoded->format, "mp3");
  EXPECT_EQ(decoded->size_bytes, 1);
  EXPECT_EQ(decoded->model, "tts-1");
}

using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::HeaderList;

// Checks path, body and content type of each call as the gateway received them. The order of the
// answers, the calls and the expected pairs has to agree, because they are matched by position.
TEST(Media, SendsEachRequestAsExactJsonToItsPath) {
  FakeGateway gateway;
  gateway.push(Answer::json(200, "{}"));
  gateway.push(Answer::json(200, "{}"));
  gateway.push(Answer::json(200, "{}"));
  gateway.push(Answer::json(200, "{}"));
  // Video and speech answers have required members, so {} would fail to decode here although it is
  // enough for images and music.
  gateway.push(Answer::json(200, R"({"videos":[],"model":"v"})"));
  gateway.push(Answer::json(200, "{}"));
  gateway.push(Answer::json(200, R"({"audio_base64":"","format":"mp3","size_bytes":0,"model":"t"})"));
  const Client client = test::client_of(gateway);

  ImageRequest image;
  image.model = "grok-imagine-image";
  image.prompt = "a duck";
  // Both copies are taken from image before anything is added, so the first expected body stays
  // the minimal one.
  ImageRequest counted = image;
  counted.count = 0;
  ImageRequest extra = image;
  extra.enable_pbr = true;
  extra.extra = {{"seed", 42}, {"loras", Json::parse(R"([{"name":"x","weight":0.5}])")}};
  ImageEditRequest edit;
  edit.model = "gpt-image-1";
  edit.prompt = "make it blue";
  VideoRequest video;
  video.model = "v";
  video.prompt = "waves";
  video.extra = {{"fps", 24}};
  MusicRequest music;
  music.model = "mu";
  music.prompt = "jazz";
  music.duration_seconds = 30;
  TextToSpeechRequest speech;
  speech.model = "t";
  speech.text = "hello";

  const bool all_ok = test::run([&]() -> asio::awaitable<bool> {
    // In the lines that follow, the call stands to the left of && so that it is made even after an
    // earlier one failed. With ok first, a failure would skip the remaining calls and the recorded
    // requests would no longer line up with the expected ones.
    bool ok = bool(co_await client.generate_image(image));
    ok = bool(co_await client.generate_image(counted)) && ok;
    ok = bool(co_await client.generate_image(extra)) && ok;
    ok = bool(co_await client.edit_image(edit)) && ok;
    ok = bool(co_await client.generate_video(video)) && ok;
    ok = bool(co_await client.generate_music(music)) && ok;
    ok = bool(co_await client.text_to_speech(speech)) && ok;
    co_return ok;
  });
  EXPECT_TRUE(all_ok);

  const std::pair<std::string, std::string> want[] = {
      {"/oru/v1/images/generate", R"({"model":"grok-imagine-image","prompt":"a duck"})"},
      {"/oru/v1/images/generate", R"({"model":"grok-imagine-image","prompt":"a duck","count":0})"},
      {"/oru/v1/images/generate",
       R"({"model":"grok-imagine-image","prompt":"a duck","enable_pbr":true,"loras":[{"name":"x","weight":0.5}],"seed":42})"},
      {"/oru/v1/images/edit", R"({"model":"gpt-image-1","prompt":"make it blue","input_images":[]})"},
      {"/oru/v1/video/generate", R"({"model":"v","prompt":"waves","fps":24})"},
      {"/oru/v1/audio/music", R"({"model":"mu","prompt":"jazz","duration_seconds":30})"},
      {"/oru/v1/audio/tts", R"({"model":"t","text":"hello"})"},
  };
  const auto requests = gateway.requests();
  // The loop indexes want by request number, so a differing count has to end the test first.
  ASSERT_EQ(requests.size(), std::size(want));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].target, want[i].first);
    EXPECT_EQ(requests[i].body, want[i].second);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
  }
}

// A header supplies a value only where the body gave none, and which headers count depends on the
// call. Image calls take cost, balance and request id from them, the other three calls only cost
// and request id. The model header is used by none of them.
TEST(Media, HeadersFillOnlyWhatTheBodyLeftEmpty) {
  const HeaderList all_headers = {{"X-ORU-Cost-Ticks", "12"},
                                  {"X-ORU-Balance-After", "7"},
                                  {"X-ORU-Request-Id", "header-r"},
                                  {"X-ORU-Model", "header-model"}};
  struct Outcome {
    std::int64_t cost_ticks = 0;
    std::int64_t balance_after = 0;
    std::string request_id;
    std::string model;
  };
  struct Case {
    std::string name;
    std::string body;
    HeaderList headers;
    Outcome want;
  };
  // In the first case the model stays empty although a model header was sent. In the second all
  // four body values win, for example a cost of 5 over the header's 12.
  const Case image_cases[] = {
      {"empty image answer", "{}", all_headers, {12, 7, "header-r", ""}},
      {"body values win",
       R"({"cost_ticks":5,"balance_after":3,"request_id":"body-r","model":"m"})",
       all_headers,
       {5, 3, "body-r", "m"}},
      {"no headers", R"({"cost_ticks":0})", {}, {0, 0, "", ""}},
  };
  for (const Case& c : image_cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    // Two equal answers, one for the generate call and one for the edit call, which are held to
    // the same outcome.
    gateway.push(Answer::json(200, c.body, c.headers));
    gateway.push(Answer::json(200, c.body, c.headers));
    const Client client = test::client_of(gateway);
    const ImageRequest generate;
    const ImageEditRequest edit;
    // Both calls have finished before the loop body first runs, since the list of results is built
    // first.
    for (const auto& response : {test::run([&] { return client.generate_image(generate); }),
                                 test::run([&] { return client.edit_image(edit); })}) {
      ASSERT_TRUE(response) << to_string(response.error());
      EXPECT_EQ(response->cost_ticks, c.want.cost_ticks);
      EXPECT_EQ(response->balance_after, c.want.balance_after);
      EXPECT_EQ(response->request_id, c.want.request_id);
      EXPECT_EQ(response->model, c.want.model);
    }
  }

  // Video, music and speech keep the body's balance (0 when it has none) and never take the model.
  FakeGateway gateway;
  // One answer for each of the three calls below, in their order. Only the speech body has a cost
  // of its own.
  gateway.push(Answer::json(200, R"({"videos":[],"model":"v"})", all_headers));
  gateway.push(Answer::json(200, R"({})", all_headers));
  gateway.push(Answer::json(200, R"({"audio_base64":"","format":"mp3","size_bytes":0,"model":"t","cost_ticks":4})",
                            all_headers));
  const Client client = test::client_of(gateway);
  // The operations keep references to their arguments until they complete.
  const VideoRequest video_request;
  const MusicRequest music_request;
  const TextToSpeechRequest speech_request;
  auto video = test::run([&] { return client.generate_video(video_request); });
  auto music = test::run([&] { return client.generate_music(music_request); });
  auto speech = test::run([&] { return client.text_to_speech(speech_request); });
  // All three are checked before any is dereferenced.
  ASSERT_TRUE(video && music && speech);
  // The header said 7, yet the balance stays 0 because this call does not read that header.
  EXPECT_EQ(video->balance_after, 0);
  EXPECT_EQ(video->cost_ticks, 12);
  EXPECT_EQ(video->request_id, "header-r");
  EXPECT_EQ(video->model, "v");
  EXPECT_EQ(music->balance_after, 0);
  EXPECT_EQ(music->cost_ticks, 12);
  EXPECT_EQ(music->request_id, "header-r");
  EXPECT_EQ(music->model, "");
  EXPECT_EQ(speech->balance_after, 0);
  // The body's 4 wins over the 12 in the header.
  EXPECT_EQ(speech->cost_ticks, 4);
  EXPECT_EQ(speech->request_id, "header-r");
  EXPECT_EQ(speech->model, "t");
}

// Payloads have to lie in the decompressed body, which the response keeps alive. One payload is 3
// MiB of plain text, the other holds an escape and so cannot be the raw bytes of the answer.
TEST(Media, KeepsPayloadsOfAGzippedAnswerInsideTheResponse) {
  const std::string payload(3 << 20, 'A');
  FakeGateway gateway;
  Answer answer = Answer::json(200, R"({"images":[{"base64":")" + payload +
                                        R"(","format":"png","index":0},)"
                                        R"({"base64":"a\/b","format":"jpeg","index":1}]})");
  answer.gzip = true;
  gateway.push(answer);
  const Client client = test::client_of(gateway);
  const ImageRequest request;
  auto response = test::run([&] { return client.generate_image(request); });
  ASSERT_TRUE(response) << to_string(response.error());
  ASSERT_EQ(response->images.size(), 2u);
  // An empty owner would make the dereference below invalid, so the test ends here if there is
  // none.
  ASSERT_TRUE(response->images[0].base64.owner());
  // No spool folder was given: the body is held in memory.
  const std::string& body = *std::static_pointer_cast<const std::string>(response->images[0].base64.owner());
  // The range check covers the unescaped a/b too: its text also lies within the body and not in a
  // separate string.
  for (const GeneratedImage& image : response->images) {
    EXPECT_GE(image.base64.data(), body.data());
    EXPECT_LE(image.base64.data() + image.base64.size(), body.data() + body.size());
  }
  EXPECT_EQ(response->images[0].base64, payload);
  EXPECT_EQ(response->images[1].base64, "a/b");
}

TEST(Media, AnItemWithoutItsIndexFailsTheDecodeWithTheMissingField) {
  FakeGateway gateway;
  gateway.push(Answer::json(200, R"({"images":[{"base64":"QQ==","format":"png"}]})"));
  // Capturing starts before the client exists and ends after the call, so the diagnostic line
  // falls in between.
  testing::internal::CaptureStderr();
  const Client client = test::client_of(gateway);
  const ImageRequest request;
  auto response = test::run([&] { return client.generate_image(request); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  EXPECT_EQ(to_string(response.error()), "oru: json error: missing field `index` at line 1 column 43");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The rest of the line is left open.
  EXPECT_EQ(err.rfind("[sdk] JSON decode error on /oru/v1/images/generate: missing field `index`", 0), 0u) << err;
}

// An answer spooled to a file reads exactly as one held in memory: the same
// payloads (escaped ones unescaped), the same faults with the same positions.
TEST(Media, ASpooledAnswerReadsAsOneInMemory) {
  // The first body decodes; the others have a repeated index, a missing one, a syntax error on the
  // second line and a byte that is not UTF-8. The newline in the fourth makes the line number part
  // of the comparison as well.
  const std::string bodies[] = {
      R"({"images":[{"base64":"aGk=","format":"png","index":0},{"base64":"a\/b","format":"jpeg","index":1}]})",
      R"({"images":[{"base64":"aGk=","format":"png","index":0,"index":1}]})",
      R"({"images":[{"base64":"aGk=","format":"png"}]})",
      "{\"images\":[{\"base64\":\"aGk=\",\n\"format\":\"png\",\"index\":0}],\"extra\":[1,}",
      "{\"images\":[{\"base64\":\"aGk=\",\"format\":\"\xff\",\"index\":0}]}",
  };
  testing_support::TempDir spool;
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    FakeGateway gateway;
    // The same answer twice, one for each client. The calls run one after the other, so each gets
    // its own.
    gateway.push(Answer::json(200, body));
    gateway.push(Answer::json(200, body));
    const Client in_memory = test::client_of(gateway);
    const Client spooled =
        test::client_of(gateway, [&](ClientBuilder& builder) { builder.spool_folder(spool.path()); });
    const auto held = test::run([&] { return in_memory.generate_image(ImageRequest{}); });
    const auto mapped = test::run([&] { return spooled.generate_image(ImageRequest{}); });
    ASSERT_EQ(bool(held), bool(mapped));
    // For a body that fails, equal error texts are all that is required, position included. The
    // round ends here because neither result has images to read.
    if (!held) {
      EXPECT_EQ(to_string(mapped.error()), to_string(held.error()));
      continue;
    }
    ASSERT_EQ(mapped->images.size(), held->images.size());
    for (std::size_t i = 0; i < held->images.size(); ++i) {
      EXPECT_EQ(mapped->images[i].base64, held->images[i].base64.text());
      EXPECT_EQ(mapped->images[i].format, held->images[i].format);
    }
    // The spooled body is no string in memory, and no file is left in the folder.
    EXPECT_NE(mapped->images[0].base64.owner(), nullptr);
    // Checked while mapped is still in use: its payloads were readable just above, so they do not
    // depend on a file remaining in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
  }
}

// An image sent from a file is the same bytes as its Base64 text sent from
// memory, whatever its length's remainder by 3, on every attempt.
TEST(Media, AnImageFromAFileIsSentAsItsBase64Text) {
  testing_support::TempDir dir;
  // Base64 turns three bytes into four characters, so the remainder by 3 decides the padding: none
  // for 0, two signs for 1, one sign for 2. The sizes 0, 1 and 2 cover each remainder. The large
  // ones are 786432 with remainder 0, and 786433 and 1048576, both with remainder 1.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3} << 18,
                                 (std::size_t{3} << 18) + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // Fills the file with a repeatable but varied pattern, so that bytes lost, repeated or moved
      // would show up in the text. The product is shifted first and the cast then keeps the low
      // byte: index 1 gives 324027, whose low byte is 187.
      bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    }
    const std::string path = dir.path() + "/image";
    testing_support::write_file(path, bytes);
    // The test owns the descriptor and closes it only after the call has returned, because the
    // second attempt needs the file's bytes again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FakeGateway gateway;
    // The 503 makes the client send the request a second time, and the 200 ends the call.
    gateway.push(Answer::json(503, R"({"error":{"message":"busy"}})"));
    gateway.push(Answer::json(200, R"({"images":[]})"));
    // The real wire, minus the pause before the retry.
    const Client client = test::client_of(gateway, [](ClientBuilder& builder) {
      builder.diagnostic_sink({}).transport(std::make_shared<test::UnpausedCurlTransport>());
    });
    ImageEditRequest edit;
    edit.model = "m";
    edit.prompt = "p";
    edit.input_images = {"aGk="};
    // A file is given as its descriptor and its size. In the body its text comes after the images
    // held in memory, within the same input_images array.
    edit.input_files = {{fd, size}};
    ASSERT_TRUE(test::run([&] { return client.edit_image(edit); }));
    ::close(fd);
    // An empty file still gives an element: for size 0 the array is ["aGk=",""].
    const std::string want =
        R"({"model":"m","prompt":"p","input_images":["aGk=",")" + zelto_util::base64::encode(bytes) + R"("]})";
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Compared with == inside EXPECT_TRUE, which keeps the bodies out of a failure message. At the
    // largest size the Base64 text alone has 1398104 characters.
    EXPECT_TRUE(requests[0].body == want) << "the first attempt differs";
    // The retry has to start again at the first byte of the file; going on from where the first
    // attempt stopped would send a different body.
    EXPECT_TRUE(requests[1].body == want) << "the retry differs";
  }
}

}  // namespace
}  // namespace keltram_sdk
