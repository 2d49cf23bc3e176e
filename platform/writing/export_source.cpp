/*
 * Examines an opened source movie before export: which streams to use, how the picture is to be
 * displayed, and whether the tracks are already ProRes 422 with PCM sound. The layout from
 * exportLayoutOf comes first, because isAlreadyProResWithPcm uses its stream indexes without
 * checking them.
 */
#include "platform/writing/export_source.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/error.h"

namespace {

// Cover art is stored as a video stream too, so attached pictures are left out.
bool isVideoTrack(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// The 4444 profiles and an unknown profile count as no match.
bool isProRes422(const AVCodecParameters* p) {
  if (p->codec_id != AV_CODEC_ID_PRORES) return false;
  switch (p->profile) {
  case FF_PROFILE_PRORES_PROXY:
  case FF_PROFILE_PRORES_LT:
  case FF_PROFILE_PRORES_STANDARD:
  case FF_PROFILE_PRORES_HQ: return true;
  default: return false;
  }
}

bool isPcm(const AVCodecParameters* p) {
  switch (p->codec_id) {
  case AV_CODEC_ID_PCM_S16LE:
  case AV_CODEC_ID_PCM_S16BE:
  case AV_CODEC_ID_PCM_S24LE:
  case AV_CODEC_ID_PCM_S24BE:
  case AV_CODEC_ID_PCM_S32LE:
  case AV_CODEC_ID_PCM_S32BE:
  case AV_CODEC_ID_PCM_F32LE:
  case AV_CODEC_ID_PCM_F32BE:
  case AV_CODEC_ID_PCM_F64LE:
  case AV_CODEC_ID_PCM_F64BE: return true;
  default: return false;
  }
}

} // namespace

// Takes the first real video stream and all audio streams in file order: audio, video, video,
// audio gives video 1 and audio 0 and 3.
SourceLayout exportLayoutOf(const AVFormatContext* format, const std::string& sourcePath) {
  SourceLayout layout;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (layout.video < 0 && isVideoTrack(stream)) layout.video = static_cast<int>(i);
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) layout.audio.push_back(static_cast<int>(i));
  }
  if (layout.video < 0) throw PlatformError("Cannot export " + sourcePath + ": no video track");
  return layout;
}

std::optional<std::array<std::int32_t, 9>> displayMatrixOf(const AVStream* stream) {
  for (int i = 0; i < stream->nb_side_data; ++i) {
    const AVPacketSideData& side = stream->side_data[i];
    // Shorter data is passed over, since the copy below reads nine 32-bit values, 36 bytes.
    if (side.type != AV_PKT_DATA_DISPLAYMATRIX || side.size < sizeof(std::int32_t) * 9) continue;
    std::array<std::int32_t, 9> matrix{};
    std::memcpy(matrix.data(), side.data, sizeof matrix);
    return matrix;
  }
  return std::nullopt;
}

// One audio track that is not PCM is enough for false; a movie without audio passes on its video
// alone.
bool isAlreadyProResWithPcm(const AVFormatContext* format, const SourceLayout& layout) {
  if (!isProRes422(format->streams[layout.video]->codecpar)) return false;
  for (int index : layout.audio)
    if (!isPcm(format->streams[index]->codecpar)) return false;
  return true;
}
