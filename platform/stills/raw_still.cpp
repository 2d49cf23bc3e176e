#include "platform/stills/raw_still.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <libraw.h>

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/stills/tiff/tiff_header.h"

namespace {

bool hasRawSignature(std::span<const std::uint8_t> head) {
  auto at = [&](std::size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  return at(4, "ftypcrx "sv)                                  // Canon CR3
         || at(0, "FUJIFILMCCD-RAW"sv)                       // Fujifilm RAF
         || at(0, "IIRO"sv) || at(0, "IIRS"sv) || at(0, "MMOR"sv) // Olympus ORF
         || at(0, "IIU\0"sv)                                  // Panasonic RW2, Leica RWL
         || at(0, "II\x1a\0\0\0HEAPCCDR"sv)                   // Canon CRW
         || at(0, "\0MRM"sv)                                  // Minolta MRW
         || at(0, "FOVb"sv)                                   // Sigma X3F
         || (at(0, "IIII"sv) && at(8, "Raw"sv));              // Phase One IIQ
}

bool isCanonCr2(std::span<const std::uint8_t> head) {
  return head.size() >= 12 && std::memcmp(head.data() + 8, "CR\x02\0", 4) == 0;
}

// LibRaw's own reports of damaged data and failed allocations go to
// standard error unless handled; the first is kept for the failure's text.
struct Reports {
  std::string first;
};

void keepDataError(void* reports, const char*, const int offset) {
  auto& kept = static_cast<Reports*>(reports)->first;
  if (kept.empty()) kept = offset < 0 ? "the file is cut short" : "the raw data is damaged";
}

void keepMemoryError(void* reports, const char*, const char*) {
  auto& kept = static_cast<Reports*>(reports)->first;
  if (kept.empty()) kept = "out of memory";
}

// A LibRaw processor set up for the default development, quiet. The object
// is large (its tables are members), so it lives on the heap.
std::unique_ptr<LibRaw> developer(Reports& reports) {
  std::unique_ptr<LibRaw> raw(new (std::nothrow) LibRaw(LIBRAW_OPTIONS_NONE));
  if (!raw) return nullptr;
  raw->set_dataerror_handler(keepDataError, &reports);
  raw->set_memerror_handler(keepMemoryError, &reports);
  libraw_output_params_t& params = raw->imgdata.params;
  params.use_camera_wb = 1;
  params.user_flip = 0;  // as stored: no orientation applied
  params.output_bps = 16; // 16 bits up to the drawing
  return raw;
}

bool librawAccepts(std::span<const std::uint8_t> file) {
  Reports reports;
  std::unique_ptr<LibRaw> raw = developer(reports);
  return raw && raw->open_buffer(const_cast<std::uint8_t*>(file.data()), file.size()) == LIBRAW_SUCCESS;
}

[[noreturn]] void refuseRaw(const StillFile& file, const Reports& reports, int status) {
  refuseStill(file, reports.first.empty() ? libraw_strerror(status) : reports.first);
}

bool claimsRaw(StillFile& file) {
  std::span<const std::uint8_t> head = file.head();
  if (hasRawSignature(head)) return true;
  if (!hasTiffHeader(head)) return false;
  if (isCanonCr2(head)) return true;
  std::optional<TiffFirstDirectory> first = firstTiffDirectory(file.bytes());
  if (!first) return false;
  if (first->dngVersion) return true;
  // An ordinary TIFF is libtiff's even when LibRaw would take it: a scan or
  // an export that names a camera maker is a picture, not sensor data.
  return !isOrdinaryPicture(*first) && librawAccepts(file.bytes());
}

Picture decodeRaw(StillFile& file) {
  std::span<const std::uint8_t> bytes = file.bytes();
  Reports reports;
  std::unique_ptr<LibRaw> raw = developer(reports);
  if (!raw) refuseStill(file, "out of memory");
  int status = raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (status != LIBRAW_SUCCESS) refuseRaw(file, reports, status);
  const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
  checkStillSize(file.path(), sizes.raw_width, sizes.raw_height);
  checkStillSize(file.path(), sizes.width, sizes.height);

  if ((status = raw->unpack()) != LIBRAW_SUCCESS) refuseRaw(file, reports, status);
  if ((status = raw->dcraw_process()) != LIBRAW_SUCCESS) refuseRaw(file, reports, status);
  int width = 0, height = 0, colours = 0, bits = 0;
  raw->get_mem_image_format(&width, &height, &colours, &bits);
  checkStillSize(file.path(), width, height);
  if ((colours != 1 && colours != 3) || bits != 16) refuseStill(file, "LibRaw developed an unexpected picture");

  av::FramePtr frame = stillFrame(file.path(), width, height, colours == 1 ? AV_PIX_FMT_GRAY16 : AV_PIX_FMT_RGB48);
  if ((status = raw->copy_mem_image(frame->data[0], frame->linesize[0], 0)) != LIBRAW_SUCCESS)
    refuseRaw(file, reports, status);

  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::srgb), AlphaMode::opaque);
}

} // namespace

const StillReader kRawStills = {"camera RAW", claimsRaw, decodeRaw};
