// Reads the track tags and the cover picture of the source a decoding reader
// has opened.
#include "audio/audio_tags.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "audio/audio_reader.h"

namespace zel {
namespace {

// The value of `key` (matched without regard to case), or empty.
std::string tag(const AVDictionary *dict, const char *key) {
  const AVDictionaryEntry *e = dict ? av_dict_get(dict, key, nullptr, 0) : nullptr;
  return e && e->value ? std::string(e->value) : std::string();
}

void fill_from(const AVDictionary *dict, SourceTags &t) {
  if (t.title.empty()) t.title = tag(dict, "title");
  if (t.artist.empty()) t.artist = tag(dict, "artist");
  if (t.album.empty()) t.album = tag(dict, "album");
}

} // namespace

SourceTags audio_reader_get_tags(const AudioReader_ *reader) {
  SourceTags t;
  if (!reader || reader->use_wav || !reader->format_ctx) return t;
  const AVFormatContext *fmt = reader->format_ctx;
  fill_from(fmt->metadata, t);
  if (reader->stream_index >= 0 && static_cast<unsigned>(reader->stream_index) < fmt->nb_streams)
    fill_from(fmt->streams[reader->stream_index]->metadata, t);
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream *st = fmt->streams[i];
    if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0) continue;
    t.picture.assign(st->attached_pic.data, st->attached_pic.data + st->attached_pic.size);
    break;
  }
  return t;
}

} // namespace zel
