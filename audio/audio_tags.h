// What a source says about itself: the title, artist and album tags of its
// container and audio stream (ID3, Vorbis comments, MP4 atoms: whatever the
// demultiplexer reports) and its attached cover picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AudioReader_;

namespace zel {

struct SourceTags {
  std::string title, artist, album; // UTF-8, empty when the source has none
  std::vector<uint8_t> picture;     // the bytes of the attached picture (JPEG or PNG)

  bool has_text() const { return !title.empty() || !artist.empty() || !album.empty(); }
};

// Reads the tags of a validated reader (the container's tags first, the
// chosen audio stream's where the container has none) and the first
// attached picture. A WAV read directly, or a reader without an input, gives
// nothing. Call with the reader's lock held. Throws std::bad_alloc only.
// (Elaborated: the exported prototype object of that name hides the type
// where audio/reader_prototypes.h is included.)
SourceTags audio_reader_get_tags(const struct AudioReader_ *reader);

} // namespace zel
