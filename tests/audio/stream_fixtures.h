// Sound files made at test time: WAV images by our own writer (with the
// header fields and extra chunks a case needs) and Ogg Vorbis by the
// reference encoder (sines of a known pitch and length).
#pragma once

#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Describes a WAV image; the defaults give mono 16-bit PCM at 48000. The fields go into the header
// as they are and are not checked against the samples, so a test can write a header that disagrees
// with its data.
struct WavSpec {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 48000;
  uint16_t bits = 16;
  uint32_t fmtSize = 16;        // 18 adds two zero bytes
  bool dataBeforeFmt = false;
  bool listAfterData = false;
  // Wider than the 32-bit header field, so -1 cannot be confused with a size a test may want to
  // declare.
  int64_t declaredData = -1;    // data chunk size in the header; -1 the real size
};

// Lowest byte first: 0x1234 in two bytes gives 34 12. At most four bytes, since shifting a 32-bit
// value by 32 or more is undefined.
inline void PutLE(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Builds the fmt and data chunks apart, joins them in the order asked for, and adds the RIFF
// header last, when the size of the body is known.
inline std::vector<uint8_t> MakeWav(const WavSpec& s, const std::vector<uint8_t>& samples) {
  std::vector<uint8_t> fmt, data, out;
  // The size written is the caller's, while the padding follows the real length of the body. RIFF
  // chunks start on even offsets, so an odd body gets one extra byte that the size does not count.
  auto chunk = [](std::vector<uint8_t>& dst, const char* id, uint32_t size, const std::vector<uint8_t>& body) {
    dst.insert(dst.end(), id, id + 4);
    PutLE(dst, size, 4);
    dst.insert(dst.end(), body.begin(), body.end());
    if (body.size() & 1) dst.push_back(0);
  };
  std::vector<uint8_t> f;
  PutLE(f, s.tag, 2);
  PutLE(f, s.channels, 2);
  PutLE(f, s.rate, 4);
  // Bytes per second: 48000 * 1 * 16 / 8 = 96000. Multiplying first keeps the division from
  // cutting off bits.
  PutLE(f, s.rate * s.channels * s.bits / 8, 4);
  PutLE(f, s.channels * s.bits / 8, 2);
  PutLE(f, s.bits, 2);
  // A size above 16 adds zeros; a smaller one cuts fields off the end.
  f.resize(s.fmtSize, 0);
  chunk(fmt, "fmt ", s.fmtSize, f);
  chunk(data, "data", s.declaredData >= 0 ? uint32_t(s.declaredData) : uint32_t(samples.size()), samples);
  std::vector<uint8_t> body;
  const char* wave = "WAVE";
  body.insert(body.end(), wave, wave + 4);
  if (s.dataBeforeFmt) {
    body.insert(body.end(), data.begin(), data.end());
    body.insert(body.end(), fmt.begin(), fmt.end());
  } else {
    body.insert(body.end(), fmt.begin(), fmt.end());
    body.insert(body.end(), data.begin(), data.end());
  }
  if (s.listAfterData) chunk(body, "LIST", 6, {'I', 'N', 'F', 'O', 'x', 'y'});
  const char* riff = "RIFF";
  out.insert(out.end(), riff, riff + 4);
  // Counts from "WAVE" to the end, without the eight bytes before it, and uses the real length
  // even when the data chunk declares another.
  PutLE(out, uint32_t(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// 16-bit samples, little-endian.
inline std::vector<uint8_t> Pcm16(const std::vector<int16_t>& v) {
  std::vector<uint8_t> out(v.size() * 2);
  memcpy(out.data(), v.data(), out.size());
  return out;
}

// A ramp that is never 0, so every played frame shows in the mix.
inline std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> v(n);
  // Runs from 1000 to 20999 and starts over every 20000 samples, well inside 16 bits.
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(1000 + int(i % 20000));
  return v;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// An Ogg Vorbis image of a sine on every channel.
inline std::vector<uint8_t> MakeVorbis(int channels, long rate, long frames, double hz, float amplitude = 0.5f) {
  std::vector<uint8_t> out;
  vorbis_info vi;
  vorbis_info_init(&vi);
  // Settings the encoder refuses give an empty image.
  if (vorbis_encode_init_vbr(&vi, channels, rate, 0.5f) != 0) return out;
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  // The fixed serial number makes repeated runs produce the same pages.
  ogg_stream_init(&os, 7);
  ogg_packet h, hc, hcode;
  // A decoder needs the three header packets before any audio. They are flushed to pages of their
  // own, so the first audio packet begins a new page.
  vorbis_analysis_headerout(&vd, &vc, &h, &hc, &hcode);
  ogg_stream_packetin(&os, &h);
  ogg_stream_packetin(&os, &hc);
  ogg_stream_packetin(&os, &hcode);
  ogg_page og;
  auto put = [&](const ogg_page& p) {
    out.insert(out.end(), p.header, p.header + p.header_len);
    out.insert(out.end(), p.body, p.body + p.body_len);
  };
  while (ogg_stream_flush(&os, &og)) put(og);
  long done = 0;
  bool eos = false;
  while (!eos) {
    // At most 1024 frames at a time; the sine takes its phase from the total done so far, so there
    // is no jump between chunks.
    const long n = std::min(1024L, frames - done);
    if (n > 0) {
      float** buf = vorbis_analysis_buffer(&vd, int(n));
      for (long i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
          buf[c][i] = amplitude * float(std::sin(2.0 * M_PI * hz * double(done + i) / double(rate)));
      vorbis_analysis_wrote(&vd, int(n));
      done += n;
    } else {
      // Writing zero samples tells the encoder that the input is over. It then marks the last
      // packet, and the page carrying that mark ends the outer loop.
      vorbis_analysis_wrote(&vd, 0);
    }
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet op;
      while (vorbis_bitrate_flushpacket(&vd, &op)) {
        ogg_stream_packetin(&os, &op);
        while (ogg_stream_pageout(&os, &og)) {
          put(og);
          if (ogg_page_eos(&og)) eos = true;
        }
      }
    }
  }
  // Released in reverse order of dependence: the block before the encoder state it belongs to, and
  // the info that state refers to last.
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}
