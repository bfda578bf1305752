// The two reader prototypes under their exported names, which are the names
// of their types as well (a C caller declares them the same way):
//   struct AudioReader_ *r = malloc(sizeof(struct AudioReader_));
//   memcpy(r, &AudioReader_, sizeof(struct AudioReader_));
//   AudioReader_AudioReader(r, 1);
// Where this header is seen, the plain names are the objects: C++ code names
// the types `struct AudioReader_` and `struct WaveAudioReader_`. Only the code
// that copies a prototype includes it.
#pragma once

#include "audio/audio_reader.h"
#include "audio/wave_reader.h"
#include "zelcast/export.h"

ZEL_EXTERN_C_BEGIN

// The WAV reader's operation table in its slots, every field zero.
ZEL_EXPORT extern const struct WaveAudioReader_ WaveAudioReader_;
// The decoding reader's operations in its slots, every field zero (its `wav`
// is a zeroed WAV reader; AudioReader_AudioReader mode 1 fills it in).
ZEL_EXPORT extern const struct AudioReader_ AudioReader_;

ZEL_EXTERN_C_END
