# Building a real-mode DOS program with g++ -m16: included by every directory
# that compiles objects for one (KOVDOS.EXE here, DOS test programs in tests/).
#
# The Linux build's flags (CMAKE_CXX_FLAGS, the per-configuration -O2 -g)
# must not reach these objects: they are cleared for the including directory.
foreach(lang CXX ASM)
  set(CMAKE_${lang}_FLAGS "")
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${config} "")
  endforeach()
endforeach()

find_program(KOVDOS_LD ld REQUIRED)
find_program(KOVDOS_OBJCOPY objcopy REQUIRED)

set(KOVDOS_DOS_FLAGS
  -m16 -march=i386 -Os -ffreestanding -fno-pie -fno-pic
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -fcf-protection=none -mno-mmx -mno-sse -mno-sse2 -mpreferred-stack-boundary=2
  -fomit-frame-pointer -fno-strict-aliasing -mregparm=3)
set(KOVDOS_DOS_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(KOVDOS_DOS_LD_SCRIPT ${CMAKE_SOURCE_DIR}/platform/dos/kovdos.ld)

# An object library of 16-bit code.
function(kovdos_dos_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${KOVDOS_SETTINGS})
  target_compile_options(${name} PRIVATE
    ${KOVDOS_DOS_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KOVDOS_DOS_CXX_FLAGS} ${KOVDOS_PROGRAM_WARNINGS}>)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# Links the object libraries (in this order) into the MZ executable `exe`
# (with `exe` minus its extension .elf and .map beside it), built by `target`.
# kovdos.ld puts crt0's .text.start at offset 0 whatever the object order.
function(kovdos_dos_executable target exe)
  get_filename_component(dir ${exe} DIRECTORY)
  get_filename_component(name ${exe} NAME)
  get_filename_component(stem ${exe} NAME_WE)
  string(TOLOWER ${stem} stem)
  set(elf ${dir}/${stem}.elf)
  set(map ${dir}/${stem}.map)
  set(objects)
  foreach(lib ${ARGN})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${KOVDOS_LD} -m elf_i386 -nostdlib -z noexecstack --no-warn-rwx-segments
            -T ${KOVDOS_DOS_LD_SCRIPT} -Map ${map} -o ${elf} ${objects}
    COMMAND ${KOVDOS_OBJCOPY} -O binary ${elf} ${exe}
    DEPENDS ${ARGN} ${objects} ${KOVDOS_DOS_LD_SCRIPT}
    BYPRODUCTS ${elf} ${map}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${exe})
endfunction()
