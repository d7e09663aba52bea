#include "viewer/image_data.h"

#include "viewer/adler32.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Inflated bytes per step: large enough that the inflater's copy into its
// window (the last 32 KiB of every step) is a small part of the work.
constexpr std::size_t OUTPUT_SIZE = std::size_t{256} * 1024;

// Bytes read at a time when a stream is read again.
constexpr std::size_t READ_AGAIN_BLOCK_SIZE = std::size_t{16} * 1024;

// A chunk's length and type, before its data.
constexpr long long CHUNK_HEAD_SIZE = 8;
constexpr long long CHUNK_CRC_SIZE = 4;
// What an fdAT chunk's data begins with before the frame's stream.
constexpr std::uint32_t SEQUENCE_SIZE = 4;

// The seven passes of Adam7: where each starts and how far it steps, across
// and down. An image that is not interlaced has one pass, the first row of
// this table with steps of 1.
struct Pass {
    std::uint32_t x, y, dx, dy;
};
constexpr Pass ADAM7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass WHOLE_IMAGE = {0, 0, 1, 1};

struct PassSize {
    std::uint32_t rows;   // 0 when the pass holds no pixel
    std::uint64_t bytes;  // per row, after its filter-type byte
};

int pass_count(const ImageHeader& header)
{
    return header.interlace == 1 ? static_cast<int>(std::size(ADAM7)) : 1;
}

int channels(std::uint8_t color_type)
{
    switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;  // gray, indexed
    }
}

// How many of the positions start, start + step, ... lie below `size`.
std::uint64_t positions(std::uint32_t size, std::uint32_t start, std::uint32_t step)
{
    if (size <= start)
        return 0;
    return (std::uint64_t{size} - start + step - 1) / step;
}

PassSize pass_size(const ImageHeader& header, int pass)
{
    const Pass& p = header.interlace == 1 ? ADAM7[pass] : WHOLE_IMAGE;
    std::uint64_t width = positions(header.width, p.x, p.dx);
    std::uint64_t height = positions(header.height, p.y, p.dy);
    if (width == 0 || height == 0)
        return {0, 0};
    std::uint64_t bits = width * static_cast<std::uint64_t>(channels(header.color_type)) *
                         header.bit_depth;
    return {static_cast<std::uint32_t>(height), (bits + 7) / 8};
}

// The bytes the stream inflates to when whole: every row of every pass with
// its filter-type byte; at most `limit`, which is all the caller asks about.
std::uint64_t inflated_size(const ImageHeader& header, std::uint64_t limit)
{
    std::uint64_t total = 0;
    for (int pass = 0; pass < pass_count(header) && total < limit; ++pass) {
        PassSize size = pass_size(header, pass);
        if (size.rows == 0)
            continue;
        std::uint64_t left = limit - total;
        if (size.bytes + 1 > left / size.rows)
            return limit;
        total += size.rows * (size.bytes + 1);
    }
    return std::min(total, limit);
}

}  // namespace

ImageDataCheck::ImageDataCheck(Findings& findings, InflateBackend backend, std::uint64_t fast_from)
    : findings_(findings), fast_inflater_(backend), zlib_inflater_(InflateBackend::zlib),
      fast_from_(fast_from)
{
}

void ImageDataCheck::read_again_from(std::FILE* input)
{
    struct stat status {};
    input_ = input;
    input_seekable_ = fstat(fileno(input), &status) == 0 && S_ISREG(status.st_mode);
}

template <typename... Values>
void ImageDataCheck::add_finding(const char* format, Values... values)
{
    char text[160];
    format_finding(text, format, values...);
    findings_.add("%s%s", prefix_, text);
    found_ = true;
}

void ImageDataCheck::start(const ImageHeader& header, std::uint32_t width, std::uint32_t height,
                           const char* prefix, const char* holder)
{
    prefix_ = prefix;
    holder_ = holder;
    image_ = header;
    image_.width = width;
    image_.height = height;
    reset_rows();
    bool small = fast_from_ > 0 && inflated_size(image_, fast_from_) < fast_from_;
    inflater_ = small || (input_ != nullptr && !input_seekable_) ? &zlib_inflater_ : &fast_inflater_;
    given_ = 0;
    first_chunk_ = -1;
    if (!output_)
        output_ = std::make_unique_for_overwrite<std::uint8_t[]>(OUTPUT_SIZE);
    if (!inflater_->start()) {
        add_finding("insufficient memory\n");
        state_ = State::done;
        return;
    }
    state_ = State::inflating;
    // Started first: only then is it known whether ISA-L loaded.
    if (input_seekable_ && inflater_->backend() != InflateBackend::zlib) {
        long long at = ftello(input_);
        if (at >= CHUNK_HEAD_SIZE)
            first_chunk_ = at - CHUNK_HEAD_SIZE;
    }
}

void ImageDataCheck::reset_rows()
{
    adler_ = ADLER_START;
    filter_error_seen_ = false;
    pass_ = -1;
    pass_rows_ = rows_left_ = row_number_ = 0;
    row_size_ = row_left_ = 0;
}

bool ImageDataCheck::can_read_again() const
{
    return inflater_ != &zlib_inflater_ && first_chunk_ >= 0;
}

// ISA-L has found fault with the stream: it is inflated again with zlib, from
// its first chunk up to the bytes given so far, in place of ISA-L's findings
// (those from the `kept`th on). What zlib finds in a chunk before the one the
// walk is in goes before that chunk's own findings, as it would have been
// printed before them; `at_once`: the chunk the walk is in is past the
// stream, and zlib's findings are printed now.
void ImageDataCheck::read_again_with_zlib(std::size_t kept, bool at_once)
{
    long long back = ftello(input_);
    if (back < 0 || fseeko(input_, first_chunk_, SEEK_SET) != 0) {
        first_chunk_ = -1;  // the findings made stand
        return;
    }
    findings_.drop_from(kept);
    inflater_ = &zlib_inflater_;
    reset_rows();
    if (!inflater_->start()) {
        add_finding("insufficient memory\n");
        state_ = State::done;
    } else {
        state_ = State::inflating;
    }
    bool in_fdat = std::memcmp(holder_, "fdAT", 4) == 0;
    std::uint8_t block[READ_AGAIN_BLOCK_SIZE];
    std::uint64_t wanted = given_;
    long long chunk_at = first_chunk_;
    std::size_t earlier_end = 0;  // where the findings of earlier chunks end
    while (wanted > 0) {
        std::uint8_t head[CHUNK_HEAD_SIZE];
        if (std::fread(head, 1, sizeof head, input_) != sizeof head)
            break;
        std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | head[3];
        if (length > 0x7FFFFFFF)
            break;
        long long next_chunk = chunk_at + CHUNK_HEAD_SIZE + length + CHUNK_CRC_SIZE;
        bool current = !at_once && chunk_at < back && back < next_chunk;
        chunk_at = next_chunk;
        // The chunks the walk gave the stream, from the same bytes.
        std::uint32_t skipped = in_fdat ? SEQUENCE_SIZE : 0;
        if (std::memcmp(head + 4, holder_, 4) != 0 || length < skipped) {
            if (fseeko(input_, static_cast<long long>(length) + CHUNK_CRC_SIZE, SEEK_CUR) != 0)
                break;
            continue;
        }
        if (fseeko(input_, skipped, SEEK_CUR) != 0)
            break;
        std::uint64_t data = length - skipped;
        std::uint64_t left = std::min(data, wanted);
        while (left > 0) {
            std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof block));
            std::size_t got = std::fread(block, 1, size, input_);
            inflate(std::span(block, got));
            left -= got;
            wanted -= got;
            if (got < size) {
                wanted = 0;  // the file is shorter than it was: nothing more to read again
                break;
            }
        }
        if (!at_once && !current) {
            std::size_t added = findings_.pending() - kept;
            findings_.move_to(earlier_end, kept);
            earlier_end += added;
            kept += added;
        }
        if (wanted > 0 && fseeko(input_, CHUNK_CRC_SIZE, SEEK_CUR) != 0)
            break;
    }
    if (at_once)
        findings_.print_from(kept);
    // NOLINTNEXTLINE(cert-err33-c): the walk goes on from where it was, or finds the file ended
    fseeko(input_, back, SEEK_SET);
}

void ImageDataCheck::settle(bool at_once)
{
    if (state_ == State::inflating && can_read_again())
        read_again_with_zlib(findings_.pending(), at_once);
}

void ImageDataCheck::end(bool quiet)
{
    settle(true);
    if (state_ == State::inflating && !quiet) {
        char text[160];
        // NOLINTNEXTLINE(cert-err33-c): a finding that does not fit is cut, never overrun
        std::snprintf(text, sizeof text, "the %s chunks end inside the zlib stream\n", holder_);
        findings_.print_now("%s%s", prefix_, text);
    }
    state_ = State::idle;
}

void ImageDataCheck::add(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    given_ += bytes.size();
    std::size_t kept = findings_.pending();
    found_ = false;
    inflate(bytes);
    if (found_ && can_read_again())
        read_again_with_zlib(kept, false);
}

void ImageDataCheck::inflate(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    if (state_ == State::ended) {
        add_finding("data after the end of the zlib stream\n");
        state_ = State::done;
    }
    if (state_ != State::inflating)
        return;
    for (;;) {
        InflateStep step = inflater_->step(bytes, std::span(output_.get(), OUTPUT_SIZE));
        take_rows(output_.get(), step.produced);
        if (state_ != State::inflating)
            return;
        bytes = bytes.subspan(step.used);
        if (step.status == InflateStatus::end) {
            if (!image_complete())
                add_finding("the zlib stream ends before the image is complete\n");
            std::uint32_t stored = inflater_->stored_check();
            if (stored != adler_)
                add_finding("Adler-32 stored %08X, computed %08X\n", static_cast<unsigned>(stored),
                            static_cast<unsigned>(adler_));
            state_ = State::ended;
            if (!bytes.empty()) {
                add_finding("data after the end of the zlib stream\n");
                state_ = State::done;
            }
            return;
        }
        if (step.status == InflateStatus::error) {
            add_finding("%s\n", step.message);
            state_ = State::done;
            return;
        }
        // Everything given is used and nothing more is waiting to come out;
        // or (never seen) the inflater can make no progress.
        if ((bytes.empty() && step.produced < OUTPUT_SIZE) || (step.used == 0 && step.produced == 0))
            return;
    }
}

// Walks the inflated bytes through the rows of the image: the first byte of
// each row is its filter type, the rest is passed over.
void ImageDataCheck::take_rows(const std::uint8_t* bytes, std::size_t size)
{
    adler_ = adler_add_block(adler_, std::span(bytes, size));
    std::size_t at = 0;
    while (at < size) {
        if (row_left_ > 0) {
            std::uint64_t step = std::min<std::uint64_t>(row_left_, size - at);
            at += static_cast<std::size_t>(step);
            row_left_ -= step;
            continue;
        }
        if (!begin_next_row()) {
            add_finding("more data than the image holds\n");
            state_ = State::done;
            return;
        }
        std::uint8_t filter = bytes[at++];
        if (filter > 4 && !filter_error_seen_) {
            filter_error_seen_ = true;
            if (image_.interlace == 1)
                add_finding("filter type %d in row %u of %u of pass %d\n", filter,
                            static_cast<unsigned>(row_number_), static_cast<unsigned>(pass_rows_),
                            pass_ + 1);
            else
                add_finding("filter type %d in row %u of %u\n", filter,
                            static_cast<unsigned>(row_number_), static_cast<unsigned>(pass_rows_));
        }
        row_left_ = row_size_;
    }
}

bool ImageDataCheck::begin_next_row()
{
    while (rows_left_ == 0) {
        if (pass_ + 1 >= pass_count(image_))
            return false;
        ++pass_;
        PassSize size = pass_size(image_, pass_);
        pass_rows_ = size.rows;
        rows_left_ = size.rows;
        row_size_ = size.bytes;
        row_number_ = 0;
    }
    --rows_left_;
    ++row_number_;
    return true;
}

bool ImageDataCheck::image_complete() const
{
    if (row_left_ > 0 || rows_left_ > 0)
        return false;
    for (int pass = pass_ + 1; pass < pass_count(image_); ++pass) {
        if (pass_size(image_, pass).rows > 0)
            return false;
    }
    return true;
}
