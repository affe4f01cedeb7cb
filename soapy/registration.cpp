// SPDX-License-Identifier: MIT
// SoapySDR finds the receiver through this registration when it loads the module.
#include <SoapySDR/Registry.hpp>

#include "kelvra_soapy.h"

namespace {

SoapySDR::Device* make_device(const SoapySDR::Kwargs& args) {
    return new kelvra::soapy::KelvraDevice(args);
}

const SoapySDR::Registry kRegistration(kelvra::soapy::kDriverKey, &kelvra::soapy::find_devices,
                                       &make_device, SOAPY_SDR_ABI_VERSION);

}  // namespace
