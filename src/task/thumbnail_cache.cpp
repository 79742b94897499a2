// Thumbnail cache (the thumbnail maker arrives separately).
#include "task/image_model.h"

namespace task {

util::Result<std::string> TaskImage::ThumbnailImagePath() { return {{}, util::Error::New("image: unknown format")}; }

}  // namespace task
