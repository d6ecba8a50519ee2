#include "ipc.hpp"

#include <string>

namespace qw::ipc {

namespace {
class FrameCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "frame"; }
  std::string message(int ev) const override {
    switch (static_cast<FrameError>(ev)) {
      case FrameError::early_eof: return "early eof";
      case FrameError::too_large: return "frame exceeds MAX_FRAME_BYTES";
    }
    return "frame error";
  }
};
}  // namespace

const boost::system::error_category& frame_category() {
  static const FrameCategory category;
  return category;
}

}  // namespace qw::ipc
