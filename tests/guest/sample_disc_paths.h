#pragma once
// Where the build laid out the sample disc: the game folder (boot ELF, loose disc files,
// the image), the image itself and the movie's work folder (its video elementary stream
// among them). Empty when the build made no disc, or no movie.

#include <filesystem>

namespace sample_disc {

#ifdef LQ_SAMPLE_GAME_DIR
inline const std::filesystem::path kGameDir = LQ_SAMPLE_GAME_DIR;
inline const std::filesystem::path kImage = LQ_SAMPLE_DISC_IMAGE;
inline const std::filesystem::path kMovieWork = LQ_SAMPLE_MOVIE_WORK;
#else
inline const std::filesystem::path kGameDir;
inline const std::filesystem::path kImage;
inline const std::filesystem::path kMovieWork;
#endif

}  // namespace sample_disc
