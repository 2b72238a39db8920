// The fuzz targets, one per reader; each aborts when a property breaks.
#pragma once

#include <cstddef>
#include <cstdint>

int fuzz_binary(const uint8_t* data, size_t size);
int fuzz_armor(const uint8_t* data, size_t size);
int fuzz_keybox(const uint8_t* data, size_t size);
int fuzz_compressed(const uint8_t* data, size_t size);
int fuzz_base64(const uint8_t* data, size_t size);
int fuzz_keyboxd(const uint8_t* data, size_t size);
int fuzz_store_lines(const uint8_t* data, size_t size);
