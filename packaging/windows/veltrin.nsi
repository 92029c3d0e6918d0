; Veltrin's Windows installer: a per-user install (no administrator rights) of the tray app and
; the command-line program under %LOCALAPPDATA%\Programs\Veltrin, a Start-menu shortcut, an entry
; in "Installed apps", and an optional start at sign-in.
;
; Built by scripts/build-installer.sh:
;   makensis -DVERSION=0.2.0 -DBUILD_DIR=build-win -DOUT=build-win/veltrin-setup-0.2.0.exe \
;            [-DVERSION4=0.2.0.0] [-DICON=build-win/veltrin.ico] packaging/windows/veltrin.nsi
;
; Command line (besides NSIS's own /S silent and /D=<folder>):
;   setup.exe /S /AUTOSTART         also start Veltrin at sign-in (the "Run" value)
;   uninstall.exe /S                removes the program; the data folder stays
;   uninstall.exe /S /PURGE         removes the data folder (%LOCALAPPDATA%\Veltrin) too

!ifndef VERSION
  !error "define VERSION, e.g. makensis -DVERSION=0.2.0"
!endif
!ifndef BUILD_DIR
  !error "define BUILD_DIR, the folder holding veltrin.exe and veltrin-cli.exe"
!endif
!ifndef OUT
  !define OUT "veltrin-setup-${VERSION}.exe"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "Marvek"
!endif

!define APP "Veltrin"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Where Windows' Settings record that a Run entry was turned off.
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; The app's own data (settings, database, history): never the program folder.
!define DATA_DIR "$LOCALAPPDATA\${APP}"

Unicode true
; The programs are 64-bit, and so is the installer (it runs on 64-bit Windows only).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

Name "${APP}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
; An update goes where the last install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"

!ifdef VERSION4
  VIProductVersion "${VERSION4}"
  VIFileVersion "${VERSION4}"
  VIAddVersionKey /LANG=1033 "ProductName" "${APP}"
  VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
  VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
  VIAddVersionKey /LANG=1033 "FileDescription" "${APP} ${VERSION} Setup"
  VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
  VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"
!include "Sections.nsh"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

; --- Installer pages ----------------------------------------------------------------------------
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\veltrin.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP} now"
!insertmacro MUI_PAGE_FINISH

; --- Uninstaller pages --------------------------------------------------------------------------
!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPageShow un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var Purge          ; "1": the uninstaller removes the data folder too
Var PurgeCheckbox

; A running veltrin.exe keeps its file locked: opening it for writing fails.
; Leaves "1" on the stack when the program in $INSTDIR is running, else "0".
!macro IS_RUNNING
  ${If} ${FileExists} "$INSTDIR\veltrin.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\veltrin.exe" a
    ${If} ${Errors}
      Push 1
    ${Else}
      FileClose $0
      Push 0
    ${EndIf}
  ${Else}
    Push 0
  ${EndIf}
!macroend

; Interactive: asks the user to quit the app and try again (or give up). Silent: goes on.
!macro WAIT_NOT_RUNNING ACTION
  ${DoUntil} ${Silent}
    !insertmacro IS_RUNNING
    Pop $1
    ${If} $1 == 0
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${APP} is running. Quit it (right-click its icon in the notification area, then Quit), then click Retry to ${ACTION}." \
      /SD IDCANCEL IDRETRY +2
    Abort
  ${Loop}
!macroend

; --- Installer ----------------------------------------------------------------------------------
Section "${APP}" SecMain
  SectionIn RO
  !insertmacro WAIT_NOT_RUNNING "go on"
  SetOutPath "$INSTDIR"
  File "${BUILD_DIR}\veltrin.exe"
  File "${BUILD_DIR}\veltrin-cli.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\veltrin.exe" "" "$INSTDIR\veltrin.exe" 0 \
    SW_SHOWNORMAL "" "${APP}: find releases and send them to qBittorrent"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\veltrin.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; Off by default; /AUTOSTART turns it on in a silent install. The value is the one the app's own
; "start at sign-in" setting writes, so either can turn it off again.
Section /o "Start ${APP} when I sign in" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\veltrin.exe"'
SectionEnd

Function .onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

; --- Uninstaller --------------------------------------------------------------------------------
Function un.onInit
  SetShellVarContext current
  StrCpy $Purge 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    StrCpy $Purge 1
  ${EndIf}
FunctionEnd

Function un.DataPageShow
  !insertmacro MUI_HEADER_TEXT "Your data" "Choose whether to keep your settings and history."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 36u \
    "${APP} keeps your settings, history and followed shows in ${DATA_DIR}. They stay there unless you tick the box, so a later install finds them again."
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "Also remove my ${APP} data (settings, history)"
  Pop $PurgeCheckbox
  ${If} $Purge == 1
    ${NSD_Check} $PurgeCheckbox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $PurgeCheckbox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Purge 1
  ${Else}
    StrCpy $Purge 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  !insertmacro WAIT_NOT_RUNNING "uninstall it"
  Delete "$INSTDIR\veltrin.exe"
  Delete "$INSTDIR\veltrin-cli.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder: anything the user put there stays.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ${If} $Purge == 1
    RMDir /r "${DATA_DIR}"
  ${EndIf}
SectionEnd
