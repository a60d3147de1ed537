// HomePlug AV management messages (the SLAC message set of EV charging).

#include "dissect/dissect_layers.hpp"
#include "dissect/info_text.hpp"
#include "dissect/protocol_labels.hpp"

namespace tavro::dissect::layers {

Label dissect_homeplug_av(LayerState& st, ByteView payload) {
    if (payload.empty()) return std::nullopt;
    st.packet.info = homeplug_av_summary(payload);
    return labels::kHomePlugAv;
}

}  // namespace tavro::dissect::layers
