#include "viewer/image_data.h"

#include "png/stream.h"
#include "png/zlib_header.h"
#include "viewer/adler32.h"

#include <algorithm>
#include <cstring>

namespace {

// Inflated bytes per step: large enough that the inflater's copy into its
// window (the last 32 KiB of every step) is a small part of the work.
constexpr std::size_t OUTPUT_SIZE = std::size_t{256} * 1024;

// libpng's pieces: the chunk data it reads at a time, and the output of each
// call once the image is complete, when it looks for the stream's end.
constexpr std::uint32_t LIBPNG_INPUT_PIECE = 8192;
constexpr std::size_t LIBPNG_LAST_CALL = 1024;

// The longest row whose pixels are read for their palette indexes: a row and
// the one before are kept.
constexpr std::uint64_t LONGEST_ROW_READ = std::uint64_t{1} << 24;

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
    std::uint32_t rows;    // 0 when the pass holds no pixel
    std::uint64_t pixels;  // per row
    std::uint64_t bytes;   // per row, after its filter-type byte
};

int pass_count(const ImageHeader& header)
{
    return header.interlace == 1 ? static_cast<int>(std::size(ADAM7)) : 1;
}

int channels(std::uint8_t color_type)
{
    switch (color_type) {
    case COLOR_TYPE_RGB: return 3;
    case COLOR_TYPE_GRAY_ALPHA: return 2;
    case COLOR_TYPE_RGB_ALPHA: return 4;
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
        return {0, 0, 0};
    std::uint64_t bits =
        width * static_cast<std::uint64_t>(channels(header.color_type)) * header.bit_depth;
    return {static_cast<std::uint32_t>(height), width, (bits + 7) / 8};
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

// The longest row of any pass, without its filter-type byte.
std::uint64_t longest_row(const ImageHeader& header)
{
    std::uint64_t longest = 0;
    for (int pass = 0; pass < pass_count(header); ++pass)
        longest = std::max(longest, pass_size(header, pass).bytes);
    return longest;
}

std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c)
{
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

}  // namespace

ImageDataCheck::ImageDataCheck(Findings& findings, const InflaterChoice& choice)
    : findings_(findings), choice_(choice), zlib_(InflateBackend::ZLIB), isal_(InflateBackend::ISAL)
{
}

template <typename... Values>
void ImageDataCheck::add_finding(const char* format, Values... values)
{
    if (reading_ == StreamReading::ISAL) {
        give_up();
        return;
    }
    findings_.add("%s%s", prefix_, format_finding(format, values...).text);
}

// ISA-L's findings are not zlib's: the stream is left to the next pass, and
// this one prints nothing more.
void ImageDataCheck::give_up()
{
    given_up_ = streams_ - 1;
    findings_.output().silence();
    state_ = State::DONE;
}

void ImageDataCheck::start(const StreamImage& image, const char* prefix, const char* chunk_name)
{
    prefix_ = prefix;
    chunk_name_ = chunk_name;
    image_ = image;
    adler_ = ADLER_START;
    filter_error_seen_ = false;
    pass_ = -1;
    pass_rows_ = rows_left_ = row_number_ = 0;
    row_pixels_ = row_size_ = row_left_ = 0;
    header_seen_ = false;
    in_pieces_ = false;
    piece_.clear();
    chunk_bytes_ = 0;
    const ImageHeader& header = image.header;
    indexes_checked_ = header.color_type == COLOR_TYPE_INDEXED && image.palette_entries > 0 &&
                       header.bit_depth <= 8 && image.palette_entries < (1U << header.bit_depth) &&
                       longest_row(header) <= LONGEST_ROW_READ;

    reading_ = choice_.reading(streams_++, inflated_size(header, choice_.isal_from()));
    if (reading_ == StreamReading::JUDGED) {
        state_ = State::DONE;
        return;
    }
    inflater_ = reading_ == StreamReading::ISAL ? &isal_ : &zlib_;
    if (!output_)
        output_ = std::make_unique_for_overwrite<std::uint8_t[]>(OUTPUT_SIZE);
    if (reading_ == StreamReading::ISAL && !inflater_->start()) {
        reading_ = StreamReading::ZLIB;
        inflater_ = &zlib_;
    }
    if (reading_ == StreamReading::ZLIB && !inflater_->start()) {
        state_ = State::DONE;
        add_finding("insufficient memory\n");
        return;
    }
    if (reading_ == StreamReading::ISAL)
        findings_.output().hold();
    state_ = State::INFLATING;
}

void ImageDataCheck::add(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    if (state_ == State::ENDED) {
        state_ = State::DONE;
        add_finding("data after the end of the zlib stream\n");
        return;
    }
    if (state_ != State::INFLATING)
        return;
    if (!header_seen_) {
        header_seen_ = true;
        int window = zlib_window_bits(bytes[0]);
        in_pieces_ = reading_ == StreamReading::ZLIB && window < LARGEST_WINDOW_BITS;
    }
    if (!in_pieces_) {
        inflate(bytes);
        return;
    }
    while (!bytes.empty() && state_ == State::INFLATING) {
        std::size_t room = LIBPNG_INPUT_PIECE - chunk_bytes_ % LIBPNG_INPUT_PIECE;
        std::size_t taken = std::min(room, bytes.size());
        piece_.insert(piece_.end(), bytes.begin(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        chunk_bytes_ += static_cast<std::uint32_t>(taken);
        bytes = bytes.subspan(taken);
        if (taken == room) {
            inflate(piece_);
            piece_.clear();
        }
    }
}

void ImageDataCheck::end_chunk()
{
    if (!piece_.empty() && state_ == State::INFLATING)
        inflate(piece_);
    piece_.clear();
    chunk_bytes_ = 0;
}

void ImageDataCheck::end(bool quiet)
{
    end_chunk();
    if (state_ == State::INFLATING) {
        if (reading_ == StreamReading::ISAL)
            give_up();
        else if (!quiet)
            findings_.print_now(
                "%s%s", prefix_,
                format_finding("the %s chunks end inside the zlib stream\n", chunk_name_).text);
    }
    // Vouched for: what it held back is printed.
    if (reading_ == StreamReading::ISAL)
        findings_.output().release();
    state_ = State::IDLE;
}

void ImageDataCheck::give_up_if_isal()
{
    if (reading_ == StreamReading::ISAL && state_ != State::IDLE)
        give_up();
}

// The output of the next call: all there is room for; in libpng's pieces,
// the rest of the row, or once the image is complete, what libpng takes.
std::size_t ImageDataCheck::next_call_size() const
{
    if (!in_pieces_)
        return OUTPUT_SIZE;
    std::uint64_t size = LIBPNG_LAST_CALL;
    if (row_left_ > 0) {
        size = row_left_;
    } else if (rows_left_ > 0) {
        size = row_size_ + 1;
    } else {
        for (int pass = pass_ + 1; pass < pass_count(image_.header); ++pass) {
            PassSize next = pass_size(image_.header, pass);
            if (next.rows > 0) {
                size = next.bytes + 1;
                break;
            }
        }
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, OUTPUT_SIZE));
}

void ImageDataCheck::inflate(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    if (state_ == State::ENDED) {
        state_ = State::DONE;
        add_finding("data after the end of the zlib stream\n");
        return;
    }
    if (state_ != State::INFLATING)
        return;
    for (;;) {
        std::size_t room = next_call_size();
        InflateStep step = inflater_->step(bytes, std::span(output_.get(), room));
        take_rows(output_.get(), step.produced);
        if (state_ == State::INFLATING)
            take_rows(step.passed_through.data(), step.passed_through.size());
        if (state_ != State::INFLATING)
            return;
        bytes = bytes.subspan(step.used);
        if (step.status == InflateStatus::END) {
            state_ = State::ENDED;
            if (!image_complete())
                add_finding("the zlib stream ends before the image is complete\n");
            std::uint32_t stored = inflater_->stored_check();
            if (stored != adler_)
                add_finding("Adler-32 stored %08X, computed %08X\n", static_cast<unsigned>(stored),
                            static_cast<unsigned>(adler_));
            if (!bytes.empty() && state_ == State::ENDED) {
                state_ = State::DONE;
                add_finding("data after the end of the zlib stream\n");
            }
            return;
        }
        if (step.status == InflateStatus::ERROR) {
            state_ = State::DONE;
            add_finding("%s\n", step.message != nullptr ? step.message : "invalid deflate data");
            return;
        }
        // Everything given is used and nothing more is waiting to come out;
        // or (never seen) the inflater can make no progress.
        if ((bytes.empty() && step.produced < room) || (step.used == 0 && step.produced == 0))
            return;
    }
}

// Walks the inflated bytes through the rows of the image: the first byte of
// each row is its filter type; the rest is passed over, or in an indexed
// image kept to read its pixels.
void ImageDataCheck::take_rows(const std::uint8_t* bytes, std::size_t size)
{
    adler_ = adler_add_block(adler_, std::span(bytes, size));
    std::size_t at = 0;
    while (at < size) {
        if (row_left_ > 0) {
            auto step = static_cast<std::size_t>(std::min<std::uint64_t>(row_left_, size - at));
            if (indexes_checked_)
                std::memcpy(row_.data() + (row_size_ - row_left_), bytes + at, step);
            at += step;
            row_left_ -= step;
            if (row_left_ == 0 && indexes_checked_)
                end_row();
            continue;
        }
        if (!begin_next_row()) {
            state_ = State::DONE;
            add_finding("more data than the image holds\n");
            return;
        }
        std::uint8_t filter = bytes[at++];
        if (filter > LAST_FILTER_TYPE && !filter_error_seen_) {
            filter_error_seen_ = true;
            // The rows after it cannot be rebuilt.
            indexes_checked_ = false;
            if (image_.header.interlace == 1)
                add_finding("filter type %d in row %u of %u of pass %d\n", filter,
                            static_cast<unsigned>(row_number_), static_cast<unsigned>(pass_rows_),
                            pass_ + 1);
            else
                add_finding("filter type %d in row %u of %u\n", filter,
                            static_cast<unsigned>(row_number_), static_cast<unsigned>(pass_rows_));
            if (state_ != State::INFLATING)
                return;
        }
        row_filter_ = filter;
        row_left_ = row_size_;
    }
}

bool ImageDataCheck::begin_next_row()
{
    while (rows_left_ == 0) {
        if (pass_ + 1 >= pass_count(image_.header))
            return false;
        ++pass_;
        PassSize size = pass_size(image_.header, pass_);
        pass_rows_ = size.rows;
        rows_left_ = size.rows;
        row_pixels_ = size.pixels;
        row_size_ = size.bytes;
        row_number_ = 0;
        if (indexes_checked_ && size.rows > 0) {
            row_.resize(static_cast<std::size_t>(size.bytes));
            // The first row of a pass has none above it.
            previous_row_.assign(static_cast<std::size_t>(size.bytes), 0);
        }
    }
    --rows_left_;
    ++row_number_;
    return true;
}

// A whole row of an indexed image: rebuilt from its filter (each pixel one
// byte or less, so the byte before is the pixel before), and its indexes
// held to the palette.
void ImageDataCheck::end_row()
{
    std::uint8_t* row = row_.data();
    const std::uint8_t* above = previous_row_.data();
    const std::size_t size = row_.size();
    switch (row_filter_) {
    case 1:
        for (std::size_t i = 1; i < size; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + row[i - 1]);
        break;
    case 2:
        for (std::size_t i = 0; i < size; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
        break;
    case 3:
        for (std::size_t i = 0; i < size; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + ((i > 0 ? row[i - 1] : 0) + above[i]) / 2);
        break;
    case 4:
        for (std::size_t i = 0; i < size; ++i)
            row[i] = static_cast<std::uint8_t>(
                row[i] + paeth(i > 0 ? row[i - 1] : 0, above[i], i > 0 ? above[i - 1] : 0));
        break;
    default: break;
    }
    check_palette_indexes(row);
    row_.swap(previous_row_);
}

void ImageDataCheck::check_palette_indexes(const std::uint8_t* row)
{
    const unsigned depth = image_.header.bit_depth;
    const unsigned entries = image_.palette_entries;
    const unsigned mask = (1U << depth) - 1;
    for (std::uint64_t pixel = 0; pixel < row_pixels_; ++pixel) {
        std::uint64_t bit = pixel * depth;
        unsigned index = (row[bit / 8] >> (8 - depth - bit % 8)) & mask;
        if (index < entries)
            continue;
        // The first one of the stream is enough.
        indexes_checked_ = false;
        if (image_.header.interlace == 1)
            add_finding(
                "palette index %u in row %u of %u of pass %d is not below %u palette entries\n",
                index, static_cast<unsigned>(row_number_), static_cast<unsigned>(pass_rows_),
                pass_ + 1, entries);
        else
            add_finding("palette index %u in row %u of %u is not below %u palette entries\n", index,
                        static_cast<unsigned>(row_number_), static_cast<unsigned>(pass_rows_),
                        entries);
        return;
    }
}

bool ImageDataCheck::image_complete() const
{
    if (row_left_ > 0 || rows_left_ > 0)
        return false;
    for (int pass = pass_ + 1; pass < pass_count(image_.header); ++pass) {
        if (pass_size(image_.header, pass).rows > 0)
            return false;
    }
    return true;
}
