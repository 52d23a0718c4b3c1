// The video decoder over the system's media libraries.
#include "platform/video/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace video {

namespace {

// Serves as the target base for av_rescale_q, so one second comes out as 10,000,000.
constexpr AVRational kTicks = {1, 10000000};  // 100-ns units
// A frame whose stream states no rate is shown for 1/25 s.
constexpr int64_t kDefaultFrameTicks = 400000;

// The libav free functions take the address of a pointer so they can null it. Here that is the
// deleter's own copy, which is enough because unique_ptr forgets its pointer itself.
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

// Open fills this in before the thread starts. From then on Run and DecodeStep use it without the
// mutex, so other threads must not touch it.
struct Media {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  SwsContext* scaler = nullptr;
  SwrContext* resampler = nullptr;
  int videoIndex = -1;
  int audioIndex = -1;
  int64_t videoStart = 0;   // the video stream's first timestamp, its own units
  int64_t audioStart = 0;   // the same for the audio stream
  int64_t frameTicks = kDefaultFrameTicks;
  int64_t skipUntil = 0;    // output ending before this is dropped (seeks)
  int64_t lastEnd = 0;      // for frames without a timestamp
  int outRate = 0, outChannels = 0;
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};

  // Each of these calls accepts null, so a Media that Open abandons halfway is released here too.
  // That is why the early returns in Open need no cleanup of their own.
  ~Media() {
    sws_freeContext(scaler);
    swr_free(&resampler);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&format);
  }
};

namespace {

// Returns an opened decoder context that the caller must free, or null when there is no decoder
// for the codec or it refuses the stream's parameters.
AVCodecContext* OpenCodec(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return nullptr;
  if (avcodec_parameters_to_context(context, stream->codecpar) < 0 || avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return nullptr;
  }
  return context;
}

// The audio conversion to s16 at a rate the queues take, mono or stereo.
bool OpenResampler(Media* m) {
  AVCodecContext* a = m->audio;
  if (a->sample_rate <= 0 || a->ch_layout.nb_channels <= 0) return false;
  AVChannelLayout in{};
  // Such a stream states how many channels it has but not which speakers they are, so the usual
  // layout for that count is assumed to give the mixer positions to work with.
  if (a->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&in, a->ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&in, &a->ch_layout) < 0) {
    return false;
  }
  m->outChannels = a->ch_layout.nb_channels == 1 ? 1 : 2;
  // For example, 96000 Hz becomes 48000 while 44100 passes unchanged.
  m->outRate = std::clamp(a->sample_rate, kMinAudioRate, kMaxAudioRate);
  AVChannelLayout out{};
  av_channel_layout_default(&out, m->outChannels);
  // The context keeps its own copies of both layouts, so they can be released right after,
  // whatever the result.
  const int rc = swr_alloc_set_opts2(&m->resampler, &out, AV_SAMPLE_FMT_S16, m->outRate, &in, a->sample_fmt,
                                     a->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  return rc >= 0 && swr_init(m->resampler) >= 0;
}

// For example, 180000 in a 1/90000 base is 2 s, or 20,000,000 ticks.
int64_t ToTicks(int64_t value, AVRational base) { return av_rescale_q(value, base, kTicks); }

}  // namespace

std::unique_ptr<Decoder> Decoder::Open(const std::string& path, std::string* error) {
  // Damaged media make the libraries talk a lot; what matters reaches the
  // player as a refused open or a shorter video.
  av_log_set_level(AV_LOG_FATAL);
  auto media = std::make_unique<Media>();
  if (media->packet == nullptr || media->frame == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  // Whatever the name looks like, it is a local file.
  const std::string url = "file:" + path;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&media->format, url.c_str(), nullptr, &options);
  // The open call leaves the options it did not use in the dictionary, so it has to be freed on
  // success as well as on failure.
  av_dict_free(&options);
  if (opened < 0) {
    *error = "Failed to get file video source.";
    return nullptr;
  }
  // Reads ahead into the file to fill in sizes, rates and start times that the header may lack, so
  // it has to come before the streams are chosen.
  if (avformat_find_stream_info(media->format, nullptr) < 0) {
    *error = "Failed to get file video source.";
    return nullptr;
  }
  media->videoIndex = av_find_best_stream(media->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (media->videoIndex < 0) {
    *error = "Error retrieving current media type from first video stream.";
    return nullptr;
  }
  AVStream* vs = media->format->streams[media->videoIndex];
  media->video = OpenCodec(vs);
  const int w = vs->codecpar->width, h = vs->codecpar->height;
  if (media->video == nullptr || w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide) {
    *error = "Unable to retrieve frame size from video";
    return nullptr;
  }
  media->videoStart = vs->start_time != AV_NOPTS_VALUE ? vs->start_time : 0;
  AVRational rate = vs->avg_frame_rate.num > 0 && vs->avg_frame_rate.den > 0 ? vs->avg_frame_rate : vs->r_frame_rate;
  // 25 frames per second gives 400,000 ticks, and 30000/1001 gives 333,667. The floor of 1 keeps a
  // frame's end after its start at absurdly high rates.
  if (rate.num > 0 && rate.den > 0) media->frameTicks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), kTicks));

  std::unique_ptr<Decoder> d(new Decoder());
  d->m_info.width = w;
  d->m_info.height = h;
  media->audioIndex = av_find_best_stream(media->format, AVMEDIA_TYPE_AUDIO, -1, media->videoIndex, nullptr, 0);
  if (media->audioIndex >= 0) {
    media->audio = OpenCodec(media->format->streams[media->audioIndex]);
    // Sound that cannot be decoded leaves a silent video, not a refused one.
    if (media->audio == nullptr || !OpenResampler(media.get())) {
      // Either part may have failed, and both calls take null. With the index back at -1 no packet
      // matches the audio stream, so DecodeStep passes its packets by.
      avcodec_free_context(&media->audio);
      swr_free(&media->resampler);
      media->audioIndex = -1;
    }
  }
  if (media->audioIndex >= 0) {
    const AVStream* as = media->format->streams[media->audioIndex];
    media->audioStart = as->start_time != AV_NOPTS_VALUE ? as->start_time : 0;
  }
  d->m_info.hasAudio = media->audioIndex >= 0;
  d->m_info.audioRate = d->m_info.hasAudio ? media->outRate : 0;
  d->m_info.audioChannels = d->m_info.hasAudio ? media->outChannels : 0;
  // An unknown duration is a negative marker value and fails this test. The stream's own duration
  // is tried next, and failing both, the field stays 0.
  if (media->format->duration > 0) {
    d->m_info.duration = ToTicks(media->format->duration, AVRational{1, AV_TIME_BASE});
  } else if (vs->duration > 0) {
    d->m_info.duration = ToTicks(vs->duration, vs->time_base);
  }
  d->m_info.seekable = media->format->pb != nullptr && (media->format->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
  d->m_media = std::move(media);
  // Started last, because Run uses m_media at once. m_info is complete by now and not written
  // again, so Info can read it without the lock.
  d->m_thread = std::thread(&Decoder::Run, d.get());
  return d;
}

// The flag is set under the mutex so that the thread cannot miss it between testing its wait
// condition and going to sleep. The join must finish before the members the thread uses are
// destroyed.
Decoder::~Decoder() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool Decoder::NextFrame(Frame* out) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Frames still queued are handed out even after the end was reached, so false comes back once
  // the queue is empty.
  m_changed.wait(lock, [this] { return !m_frames.empty() || (m_ended && !m_seekPending) || m_stop; });
  if (m_frames.empty()) return false;
  *out = std::move(m_frames.front());
  m_frames.pop_front();
  lock.unlock();
  // Wakes the decoder thread if it is waiting in DecodeStep for room in the queue.
  m_changed.notify_all();
  return true;
}

void Decoder::Recycle(std::vector<uint8_t>&& pixels) {
  // Tests capacity, not size, since a cleared vector still owns a block worth reusing.
  if (pixels.capacity() == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Enough for the frames ahead and the one being decoded; more is waste.
  if (m_spare.size() <= kFramesAhead) m_spare.push_back(std::move(pixels));
}

void Decoder::TakeAudio(std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  out->insert(out->end(), m_audio.begin(), m_audio.end());
  m_audio.clear();
}

// Returns without waiting for the thread. Raising the generation makes output still being decoded
// for the old position stale, and clearing m_ended makes NextFrame wait for new frames. If several
// seeks arrive before the thread looks, the last target wins.
void Decoder::Seek(int64_t target) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
    m_audio.clear();
    m_seekPending = true;
    m_seekTarget = std::max<int64_t>(0, target);
    m_ended = false;
    ++m_generation;
  }
  m_changed.notify_all();
}

void Decoder::Run() {
  Media& m = *m_media;
  for (;;) {
    uint64_t generation = 0;
    bool seek = false;
    int64_t target = 0;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // At the end of the media the thread sleeps here until a seek or the destructor wakes it.
      m_changed.wait(lock, [this] { return m_stop || m_seekPending || !m_ended; });
      if (m_stop) return;
      seek = m_seekPending;
      target = m_seekTarget;
      m_seekPending = false;
      // Taken under the same lock as the target, so a later Seek is sure to differ from this
      // number.
      generation = m_generation;
    }
    if (seek) {
      const AVStream* vs = m.format->streams[m.videoIndex];
      // A target of 20,000,000 in a 1/90000 base becomes 180000, plus the stream's own first
      // timestamp.
      const int64_t ts = av_rescale_q(target, kTicks, vs->time_base) + m.videoStart;
      if (av_seek_frame(m.format, m.videoIndex, ts, AVSEEK_FLAG_BACKWARD) < 0) {
        // Falls back to the start of the file. skipUntil still drops what ends before the target,
        // so this costs decoding time, not accuracy.
        av_seek_frame(m.format, -1, 0, AVSEEK_FLAG_BACKWARD);
      }
      // Discards frames of the old position and also ends the drained state left by reaching the
      // end, in which a decoder accepts no more packets.
      avcodec_flush_buffers(m.video);
      if (m.audio != nullptr) avcodec_flush_buffers(m.audio);
      m.skipUntil = target;
      m.lastEnd = target;
    }
    if (!DecodeStep(generation)) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A seek that came during the last step has changed the generation. Marking the end then
      // would make NextFrame report the end instead of waiting for the new position.
      if (generation == m_generation && !m_seekPending) m_ended = true;
      m_changed.notify_all();
    }
  }
}

// Reads one packet and passes it to its decoder. A read error counts as the end of the media.
bool Decoder::DecodeStep(uint64_t generation) {
  Media& m = *m_media;
  AVPacket* packet = m.packet.get();
  AVFrame* frame = m.frame.get();
  const bool more = av_read_frame(m.format, packet) >= 0;

  // Feeds one decoder (a null packet drains it) and handles what comes out.
  auto feed = [&](AVCodecContext* codec, const AVPacket* p, bool isVideo) {
    if (codec == nullptr || avcodec_send_packet(codec, p) < 0) return;  // damaged packets are skipped
    // One packet may yield no frame or several. Emptying the decoder each time leaves it ready for
    // the next packet.
    while (avcodec_receive_frame(codec, frame) >= 0) {
      if (isVideo) {
        const AVStream* vs = m.format->streams[m.videoIndex];
        const int w = frame->width, h = frame->height;
        int64_t start = frame->best_effort_timestamp != AV_NOPTS_VALUE
                            ? ToTicks(frame->best_effort_timestamp - m.videoStart, vs->time_base)
                            : m.lastEnd;
        const int64_t end = start + m.frameTicks;
        m.lastEnd = end;
        // With a target of 1,000,000, a frame from 400,000 to 800,000 is dropped, and one from
        // 800,000 to 1,200,000 is kept because it covers the target. The size is tested again
        // because it can change within a stream.
        if (end > m.skipUntil && w > 0 && h > 0 && w <= kMaxFrameSide && h <= kMaxFrameSide) {
          // Returns the same context while size and pixel format stay the same, and otherwise
          // replaces it, so the result must be stored back.
          m.scaler = sws_getCachedContext(m.scaler, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                          AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
          if (m.scaler != nullptr) {
            Frame out;
            out.width = w;
            out.height = h;
            out.start = start;
            out.end = end;
            {
              // Held just to take a spare block; the slow conversion below runs unlocked so the
              // player is not held up.
              std::lock_guard<std::mutex> lock(m_mutex);
              if (!m_spare.empty()) {
                out.rgba = std::move(m_spare.back());
                m_spare.pop_back();
              }
            }
            out.rgba.resize(static_cast<size_t>(w) * h * 4);
            uint8_t* planes[1] = {out.rgba.data()};
            const int strides[1] = {w * 4};
            sws_scale(m.scaler, frame->data, frame->linesize, 0, h, planes, strides);
            std::unique_lock<std::mutex> lock(m_mutex);
            // A full queue pauses all reading here, audio included. A stop or a seek also ends the
            // wait, and the test below then drops the frame.
            m_changed.wait(lock, [&] {
              return m_stop || m_generation != generation || m_frames.size() < kFramesAhead;
            });
            if (!m_stop && m_generation == generation) {
              m_frames.push_back(std::move(out));
              lock.unlock();
              m_changed.notify_all();
            }
          }
        }
      } else {
        const AVStream* as = m.format->streams[m.audioIndex];
        bool keep = true;
        if (frame->best_effort_timestamp != AV_NOPTS_VALUE && m.skipUntil > 0) {
          const int64_t start = ToTicks(frame->best_effort_timestamp - m.audioStart, as->time_base);
          // For example, 1024 samples at 48000 Hz last 213,333 ticks. A frame that straddles the
          // target is kept whole.
          const int64_t end = start + ToTicks(frame->nb_samples, AVRational{1, std::max(1, frame->sample_rate)});
          keep = end > m.skipUntil;
        }
        if (keep && frame->nb_samples > 0) {
          // An upper bound that includes samples the resampler still holds from earlier calls; the
          // buffer is cut to the real count after conversion.
          const int capacity = swr_get_out_samples(m.resampler, frame->nb_samples);
          if (capacity > 0) {
            std::vector<uint8_t> pcm(static_cast<size_t>(capacity) * m.outChannels * 2);
            uint8_t* outPlanes[1] = {pcm.data()};
            const int n = swr_convert(m.resampler, outPlanes, capacity,
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            if (n > 0) {
              pcm.resize(static_cast<size_t>(n) * m.outChannels * 2);
              std::lock_guard<std::mutex> lock(m_mutex);
              if (m_generation == generation) m_audio.insert(m_audio.end(), pcm.begin(), pcm.end());
            }
          }
        }
      }
      av_frame_unref(frame);
    }
  };

  // Decoders hold back some frames for reordering, so both are drained before the end is reported.
  if (!more) {
    feed(m.video, nullptr, true);
    feed(m.audio, nullptr, false);
    return false;
  }
  if (packet->stream_index == m.videoIndex) {
    feed(m.video, packet, true);
  } else if (packet->stream_index == m.audioIndex) {
    feed(m.audio, packet, false);
  }
  // The packet object is reused by the next step, so its data is released here, also for streams
  // that are not played.
  av_packet_unref(packet);
  return true;
}

}  // namespace video
