# Boots the bare platform image on q35 and expects its first report line: the
# reset vector, the switch to protected mode, .data/.bss and the C++ entry work.
execute_process(
  COMMAND timeout -k 2 20 ${QEMU} -machine q35 -accel tcg -nodefaults -display none -vga none
          -no-reboot -bios ${IMAGE} -chardev stdio,id=report
          -device isa-debugcon,iobase=0x404,chardev=report -device isa-debug-exit,iobase=0xf4,iosize=0x04
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT output MATCHES "rvp begin qemu-q35 0x1\n")
  message(FATAL_ERROR "no first report line from the platform (exit ${rc}):\n${output}\n${errors}")
endif()
# The board's power-off after a finished report: isa-debug-exit's 0x10 * 2 + 1.
if(NOT rc EQUAL 33)
  message(FATAL_ERROR "QEMU ended with ${rc}, not the platform's power-off (33):\n${output}\n${errors}")
endif()
