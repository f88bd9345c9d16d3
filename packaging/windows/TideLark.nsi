; The Windows installer: TideLark.exe with its licence and README, a Start-menu entry and an
; uninstaller. Built by tools/package-windows, which passes VERSION, SOURCE (the folder holding the
; files to install) and OUTFILE.
; The program is 64-bit only, and so is its installer (a 32-bit one would need 32-bit Wine to test).
Target amd64-unicode
!include "MUI2.nsh"

Name "TideLark ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\TideLark"
InstallDirRegKey HKLM "Software\TideLark" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TideLark"

!insertmacro MUI_PAGE_LICENSE "${SOURCE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

Section "TideLark"
    SetOutPath "$INSTDIR"
    File "${SOURCE}\TideLark.exe"
    File "${SOURCE}\LICENSE.txt"
    File "${SOURCE}\README.txt"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    SetShellVarContext all
    CreateShortCut "$SMPROGRAMS\TideLark.lnk" "$INSTDIR\TideLark.exe"

    WriteRegStr HKLM "Software\TideLark" "InstallDir" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "TideLark"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\TideLark.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's settings in AppData\Roaming\Corvane stay, as they do when a Linux package is removed.
Section "Uninstall"
    SetShellVarContext all
    Delete "$SMPROGRAMS\TideLark.lnk"
    Delete "$INSTDIR\TideLark.exe"
    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "Software\TideLark"
SectionEnd
