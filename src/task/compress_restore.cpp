// Compressing and restoring (the recipes arrive separately).
#include "task/errors.h"
#include "task/image_model.h"

namespace task {

util::Error TaskImage::Compress() { return errorFormatNotSupported; }
util::Error TaskImage::Restore() { return errorNotCompressed; }

}  // namespace task
