// The marker chunk that kavrel puts after the first chunk of a file it
// scrambles. Both PNG tools know it: kavrel writes and drops it, lumvex's
// check names a file that carries it as scrambled.
//
// Its four data bytes name the form of the scrambled file. Every version of
// kavrel drops a marker at the second place with exactly eight bytes after
// its type (data and CRC) and restores the IDAT data whatever those bytes
// say, so a file of any form comes back, IDAT data and all, with any
// version; one that does not know a form leaves that form's frames
// scrambled.
#pragma once

#include "png/chunk_type.h"
#include "png/crc32.h"
#include "png/stream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr ChunkName MARKER_NAME = "KvRL";
// The marker's data: four bytes, in every version.
inline constexpr std::size_t MARKER_DATA_SIZE = 4;
// What follows the marker's type: its data and CRC, which a restore drops and
// a scrambling pass writes over once it knows the file's form.
using MarkerDataAndCrc = std::array<std::uint8_t, MARKER_DATA_SIZE + CHUNK_CRC_SIZE>;

// Type, the four data bytes "mac?" and their CRC, most significant byte first:
// with the length 4 in front, a complete chunk. What every scrambling pass
// writes first: the form of a still image whose data starts as PNG image data
// does, and the only form before frames were hidden.
inline constexpr std::array<std::uint8_t, CHUNK_TYPE_SIZE + MARKER_DATA_SIZE + CHUNK_CRC_SIZE>
    MARKER_CHUNK{'K', 'v', 'R', 'L', 'm', 'a', 'c', '?', 0x3A, 0xC7, 0x63, 0xE7};

// What a marker's data say about the file behind it. The first data byte
// names the form; in the forms that carry it, the other three are the key's
// check value (key_check.h), most significant byte first.
struct MarkerForm {
    std::uint8_t tag;
    // The data of every fdAT chunk after its sequence number is combined with
    // the key too, as IDAT data is.
    bool frames_scrambled;
    // The image data started as PNG image data does when it was scrambled,
    // so that a restore can judge the key by what it restores.
    bool image_data_checked;
    bool carries_key_value;
};

inline constexpr MarkerForm MARKER_FORMS[] = {
    // "mac?": IDAT data alone, judged on restore by the image data.
    {'m', false, true, false},
    // An animation whose image data started well: both checks.
    {'F', true, true, true},
    // Image data that did not start well (damaged, or never zlib): the check value alone.
    {'U', false, false, true},
    // An animation whose image data did not start well.
    {'B', true, false, true},
};

inline constexpr const MarkerForm& STILL_IMAGE_FORM = MARKER_FORMS[0];

// The form that the data of a marker name. Data that name no form (a marker
// damaged, or written by hand) are read as "mac?", as every version before
// the other forms read them.
constexpr const MarkerForm& marker_form_of(std::span<const std::uint8_t, MARKER_DATA_SIZE> data)
{
    for (const MarkerForm& form : MARKER_FORMS) {
        if (form.tag == data[0])
            return form;
    }
    return STILL_IMAGE_FORM;
}

// The form a scrambling pass gives a file, by what it has seen of it.
constexpr const MarkerForm& marker_form_for(bool frames_scrambled, bool image_data_checked)
{
    for (const MarkerForm& form : MARKER_FORMS) {
        if (form.frames_scrambled == frames_scrambled &&
            form.image_data_checked == image_data_checked)
            return form;
    }
    return STILL_IMAGE_FORM;
}

// The four data bytes and the CRC of a marker of `form`: its tag and, where
// the form carries it, the key's 24-bit check value.
constexpr MarkerDataAndCrc marker_data_and_crc(const MarkerForm& form, std::uint32_t key_value)
{
    MarkerDataAndCrc bytes{};
    if (!form.carries_key_value) {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = MARKER_CHUNK[CHUNK_TYPE_SIZE + i];
        return bytes;
    }
    bytes[0] = form.tag;
    bytes[1] = static_cast<std::uint8_t>(key_value >> 16);
    bytes[2] = static_cast<std::uint8_t>(key_value >> 8);
    bytes[3] = static_cast<std::uint8_t>(key_value);
    std::uint32_t crc = crc_start();
    for (char letter : MARKER_NAME)
        crc = crc_add_byte(crc, static_cast<std::uint8_t>(letter));
    for (std::size_t i = 0; i < MARKER_DATA_SIZE; ++i)
        crc = crc_add_byte(crc, bytes[i]);
    put_u32_be_at(bytes.data() + MARKER_DATA_SIZE, crc_finish(crc));
    return bytes;
}

// The key's check value as the marker holds it: bytes 1 to 3 of its data.
constexpr std::uint32_t marker_key_value(std::span<const std::uint8_t, MARKER_DATA_SIZE> data)
{
    return std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3];
}

constexpr bool marker_crc_holds()
{
    constexpr std::size_t CRC_AT = CHUNK_TYPE_SIZE + MARKER_DATA_SIZE;
    std::uint32_t crc = crc_start();
    for (std::size_t i = 0; i < CRC_AT; ++i)
        crc = crc_add_byte(crc, MARKER_CHUNK[i]);
    return u32_be_at(MARKER_CHUNK.data() + CRC_AT) == crc_finish(crc);
}
static_assert(marker_crc_holds(), "MARKER_CHUNK must carry the CRC of its type and data");
static_assert(type_is(std::span(MARKER_CHUNK).first<CHUNK_TYPE_SIZE>(), MARKER_NAME),
              "MARKER_CHUNK must begin with the marker's type");
static_assert(&marker_form_for(false, true) == &STILL_IMAGE_FORM,
              "a still image whose data starts well keeps the \"mac?\" form");
