#pragma once

#define SZF_SYS_HAS_DYN_MODULE "/proc/sys/kernel/orva_dyn_module"

// 1 when the appliance boots from its USB boot partition, else 0.
int manutil_is_usb_boot(void);
