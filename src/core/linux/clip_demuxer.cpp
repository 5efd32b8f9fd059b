// The platform demuxer on Linux: libavformat's MP4 reader, packets copied
// out as the file stores them.

#include "core/clip_demuxer.h"

#include "core/hr_error.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace krel {
namespace {

constexpr AVRational kHnsTimeBase{1, static_cast<int>(kHnsPerSecond)};

struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

[[noreturn]] void foreign(const std::string& why) { throw ClipReadError(ClipReadError::Kind::Foreign, why); }

std::optional<Codec> videoCodec(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_H264: return Codec::H264;
    case AV_CODEC_ID_HEVC: return Codec::Hevc;
    case AV_CODEC_ID_AV1: return Codec::Av1;
    default: return std::nullopt;
    }
}

std::vector<uint8_t> extradataOf(const AVCodecParameters* par) {
    if (!par->extradata || par->extradata_size <= 0) return {};
    return {par->extradata, par->extradata + par->extradata_size};
}

StreamDescription describeVideo(const AVStream* st, Codec codec) {
    const AVCodecParameters* par = st->codecpar;
    StreamDescription d;
    d.codec = codec;
    d.width = par->width > 0 ? static_cast<uint32_t>(par->width) : 0;
    d.height = par->height > 0 ? static_cast<uint32_t>(par->height) : 0;
    const AVRational fps = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (fps.num > 0 && fps.den > 0) {
        d.fpsNum = static_cast<uint32_t>(fps.num);
        d.fpsDen = static_cast<uint32_t>(fps.den);
    }
    d.colorPrimaries = static_cast<uint8_t>(par->color_primaries);
    d.colorTransfer = static_cast<uint8_t>(par->color_trc);
    d.colorMatrix = static_cast<uint8_t>(par->color_space);
    d.fullRange = par->color_range == AVCOL_RANGE_JPEG;
    d.bitRate = par->bit_rate > 0 && par->bit_rate <= UINT32_MAX ? static_cast<uint32_t>(par->bit_rate) : 0;
    d.extradata = extradataOf(par);
    // H.264 and HEVC samples in an MP4 file depend on their configuration
    // record; without one (or with Annex-B parameter sets instead) the
    // samples could not be copied as they are.
    if (codec != Codec::Av1 && (d.extradata.empty() || d.extradata[0] != 1)) foreign("no configuration record");
    return d;
}

StreamDescription describeAudio(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_id != AV_CODEC_ID_AAC || par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
        foreign("audio that is not AAC");
    StreamDescription d;
    d.codec = Codec::Aac;
    d.sampleRate = static_cast<uint32_t>(par->sample_rate);
    d.channels = static_cast<uint32_t>(par->ch_layout.nb_channels);
    d.bitRate = par->bit_rate > 0 && par->bit_rate <= UINT32_MAX ? static_cast<uint32_t>(par->bit_rate) : 0;
    d.extradata = extradataOf(par);
    return d;
}

} // namespace

ClipSection readClipSection(const std::filesystem::path& path, int64_t startHns, int64_t endHns) {
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    std::unique_ptr<AVFormatContext, InputClose> in(raw);
    if (opened == AVERROR(ENOENT)) throw ClipReadError(ClipReadError::Kind::Missing, "no such file");
    if (opened < 0) foreign("not a media file");
    // The MP4 reader serves MOV and its relatives too; only MP4 brands count.
    if (!std::string_view(in->iformat->name).starts_with("mov,mp4")) foreign("not an MP4 file");
    if (const AVDictionaryEntry* brand = av_dict_get(in->metadata, "major_brand", nullptr, 0);
        brand && std::string_view(brand->value).starts_with("qt"))
        foreign("a QuickTime file");

    int video = -1;
    int audio = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        const auto type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) {
            if (video >= 0) foreign("more than one video stream");
            video = static_cast<int>(i);
        } else if (type == AVMEDIA_TYPE_AUDIO && audio < 0) {
            audio = static_cast<int>(i);
        }
    }
    if (video < 0) foreign("no video stream");
    const std::optional<Codec> codec = videoCodec(in->streams[video]->codecpar->codec_id);
    if (!codec) foreign("video that is not H.264, HEVC or AV1");

    ClipSection section;
    section.video = describeVideo(in->streams[video], *codec);
    if (audio >= 0) section.audio = describeAudio(in->streams[audio]);
    if (in->duration != AV_NOPTS_VALUE && in->duration > 0)
        section.durationHns = av_rescale(in->duration, kHnsPerSecond, AV_TIME_BASE);

    // Backwards to the key frame at or before the start; all other streams
    // follow to that time. A failed seek reads from the beginning.
    const AVRational videoBase = in->streams[video]->time_base;
    if (startHns > 0) av_seek_frame(in.get(), video, av_rescale_q(startHns, kHnsTimeBase, videoBase), AVSEEK_FLAG_BACKWARD);

    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!pkt) throw HrError("av_packet_alloc()", AVERROR(ENOMEM));
    bool keySeen = false;
    bool videoDone = false;
    bool audioDone = audio < 0;
    while (!videoDone || !audioDone) {
        const int r = av_read_frame(in.get(), pkt.get());
        if (r == AVERROR_EOF) break;
        checkAv(r, "av_read_frame(in.get(), pkt.get())");
        std::unique_ptr<AVPacket, decltype(&av_packet_unref)> unref(pkt.get(), &av_packet_unref);
        const bool isVideo = pkt->stream_index == video;
        if ((!isVideo && pkt->stream_index != audio) || pkt->pts == AV_NOPTS_VALUE || pkt->size <= 0) continue;
        // The writer stores each sample at one time, so frames must arrive
        // in presentation order (as the program's encoders deliver them).
        if (isVideo && pkt->dts != AV_NOPTS_VALUE && pkt->dts != pkt->pts) foreign("reordered video frames");
        const AVRational base = in->streams[pkt->stream_index]->time_base;
        const int64_t pts = av_rescale_q(pkt->pts, base, kHnsTimeBase);
        if (pts >= endHns) {
            (isVideo ? videoDone : audioDone) = true;
            continue;
        }
        if (isVideo && !keySeen) {
            if (!(pkt->flags & AV_PKT_FLAG_KEY)) continue;
            keySeen = true;
        }
        auto packet = std::make_shared<Packet>();
        packet->pts = pts;
        packet->duration = av_rescale_q(pkt->duration, base, kHnsTimeBase);
        packet->keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        packet->stream = isVideo ? kVideoStream : kAudioStream;
        packet->data.assign(pkt->data, pkt->data + pkt->size);
        section.packets.push_back(std::move(packet));
    }
    return section;
}

} // namespace krel
