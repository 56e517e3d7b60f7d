#pragma once
// The whole public API in one include.
#include <keltram_sdk/config.hpp>

#include <keltram_sdk/async.hpp>
#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/base_url.hpp>
#include <keltram_sdk/blocking.hpp>
#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/client.hpp>
#include <keltram_sdk/error.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/json.hpp>
#include <keltram_sdk/payload.hpp>
#include <keltram_sdk/transport.hpp>
#include <keltram_sdk/video.hpp>
