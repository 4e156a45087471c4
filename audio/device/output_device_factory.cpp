/*
 * Reads the factory pointer at each call; an installed factory's result is returned as it is, so a
 * null from it does not lead to the platform's device.
 */
#include "audio/device/output_device_factory.h"

#include <atomic>

namespace simpleWren {
namespace {

std::atomic<OutputDeviceFactory> g_factory{nullptr};

}  // namespace

std::unique_ptr<AudioDeviceGeneric> CreateDefaultOutputDevice();  // the platform's (see the device back-ends)

std::unique_ptr<AudioDeviceGeneric> CreateSystemOutputDevice() {
    if (OutputDeviceFactory factory = g_factory.load(std::memory_order_acquire)) return factory();
    return CreateDefaultOutputDevice();
}

void SetOutputDeviceFactory(OutputDeviceFactory factory) { g_factory.store(factory, std::memory_order_release); }

}  // namespace simpleWren
