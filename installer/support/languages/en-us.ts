<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CustomInstallBox</name>
    <message>
        <source>button_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>button_continue_install</source>
        <translation>Continue</translation>
    </message>
    <message>
        <source>label_auto_run</source>
        <translation>Start when Windows starts</translation>
    </message>
    <message>
        <source>label_choose_path</source>
        <translation>Choose install folder</translation>
    </message>
    <message>
        <source>label_floder_not_enough_space</source>
        <translation>Not enough space in this folder. Please choose another one.</translation>
    </message>
    <message>
        <source>label_free_space</source>
        <translation>Free: </translation>
    </message>
    <message>
        <source>label_need_space</source>
        <translation>Required: </translation>
    </message>
    <message>
        <source>label_short_open</source>
        <translation>Create a desktop shortcut</translation>
    </message>
</context>
<context>
    <name>DlgMessageBox</name>
    <message>
        <source>title_tip</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>InstallOverPage</name>
    <message>
        <source>button_run_program_now</source>
        <translation>Start now</translation>
    </message>
    <message>
        <source>label_install_finished</source>
        <translation>Installed. Welcome to %1</translation>
    </message>
</context>
<context>
    <name>InstallPage</name>
    <message>
        <source>button_change</source>
        <translation>Change</translation>
    </message>
    <message>
        <source>button_child_privacy_protocol</source>
        <translation>Children's Privacy Policy</translation>
    </message>
    <message>
        <source>button_confirm</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>button_continue_install</source>
        <translation>Continue</translation>
    </message>
    <message>
        <source>button_custom_install</source>
        <translation>Custom install</translation>
    </message>
    <message>
        <source>button_privacy_protocol</source>
        <translation>Privacy Policy</translation>
    </message>
    <message>
        <source>button_quick_install</source>
        <translation>Install</translation>
    </message>
    <message>
        <source>button_software_license_agreement</source>
        <translation>License Agreement</translation>
    </message>
    <message>
        <source>label_acknowledge</source>
        <translation>I have read and agree to the</translation>
    </message>
    <message>
        <source>label_auto_run</source>
        <translation>Start when Windows starts</translation>
    </message>
    <message>
        <source>label_choose_path</source>
        <translation>Choose install folder</translation>
    </message>
    <message>
        <source>label_list_mark</source>
        <translation>,</translation>
    </message>
    <message>
        <source>label_connect_mark</source>
        <translation> and</translation>
    </message>
    <message>
        <source>label_free_space</source>
        <translation>Free: </translation>
    </message>
    <message>
        <source>label_need_space</source>
        <translation>Required: </translation>
    </message>
    <message>
        <source>label_select_install_path</source>
        <translation>Install location:</translation>
    </message>
    <message>
        <source>label_short_open</source>
        <translation>Create a desktop shortcut</translation>
    </message>
    <message>
        <source>label_task_bar</source>
        <translation>Pin to taskbar</translation>
    </message>
    <message>
        <source>label_unit_gb</source>
        <translation>GB</translation>
    </message>
    <message>
        <source>label_unit_mb</source>
        <translation>MB</translation>
    </message>
    <message>
        <source>message_floder_not_enough_space</source>
        <translation>Not enough space on this drive. Please free some space or choose another folder.</translation>
    </message>
    <message>
        <source>message_install_path_invalid</source>
        <translation>This install folder is not valid. Please choose another one.</translation>
    </message>
    <message>
        <source>message_not_use_installed_path_cn</source>
        <translation>The earlier launcher's uninstaller could remove an installation in this folder. Please choose another folder.</translation>
    </message>
    <message>
        <source>message_not_use_installed_path_os</source>
        <translation>An earlier version's uninstaller could remove an installation in this folder. Please choose another folder.</translation>
    </message>
    <message>
        <source>message_temp_dir_not_enough_space</source>
        <translation>Not enough space on the system drive. Please free some space and try again.</translation>
    </message>
    <message>
        <source>title_tip</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>InstallerAppManager</name>
    <message>
        <source>message_installer_is_running</source>
        <translation>The installer is already running.</translation>
    </message>
    <message>
        <source>title_tip</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>InstallingPage</name>
    <message>
        <source>label_installing</source>
        <translation>Installing…</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>button_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>button_child_privacy_protocol</source>
        <translation>Children's Privacy Policy</translation>
    </message>
    <message>
        <source>button_close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>button_confirm</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>button_confirm_and_continue</source>
        <translation>Agree and continue</translation>
    </message>
    <message>
        <source>button_continue_install</source>
        <translation>Continue</translation>
    </message>
    <message>
        <source>button_min</source>
        <translation>Minimize</translation>
    </message>
    <message>
        <source>button_privacy_protocol</source>
        <translation>Privacy Policy</translation>
    </message>
    <message>
        <source>button_redo</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>button_software_license_agreement</source>
        <translation>License Agreement</translation>
    </message>
    <message>
        <source>label_acknowledge</source>
        <translation>I have read and agree to the</translation>
    </message>
    <message>
        <source>label_list_mark</source>
        <translation>,</translation>
    </message>
    <message>
        <source>label_connect</source>
        <translation>and</translation>
    </message>
    <message>
        <source>label_license_knowledge</source>
        <translation>Please read and accept the following to continue:</translation>
    </message>
    <message>
        <source>launcher_name_cn</source>
        <translation>Corvalo Launcher</translation>
    </message>
    <message>
        <source>launcher_name_os</source>
        <translation>Quaylight Launcher</translation>
    </message>
    <message>
        <source>message_client_is_running_continue_install_will_close_client</source>
        <translation>The launcher is running. Continuing will close it. Continue?</translation>
    </message>
    <message>
        <source>message_client_is_running_continue_uninstall_will_close_client</source>
        <translation>The launcher is running. Uninstalling will close it. Continue?</translation>
    </message>
    <message>
        <source>message_installed_new_version_whether_to_install_old_version</source>
        <translation>A newer version of %1 is installed. Install this version over it?</translation>
    </message>
    <message>
        <source>message_installed_same_version_whether_continue_to_install</source>
        <translation>This version of %1 is already installed. Install it again?</translation>
    </message>
    <message>
        <source>message_installer_damaged_download_again</source>
        <translation>The installer is damaged and cannot be used. Please download it again.</translation>
    </message>
    <message>
        <source>message_installer_unzip_error_rechange_path_or_redownload</source>
        <translation>Unpacking failed. Please choose another install folder or download the installer again.</translation>
    </message>
    <message>
        <source>message_installer_unzip_error_retry</source>
        <translation>Unpacking failed. Retry?</translation>
    </message>
    <message>
        <source>message_installer_unzip_space_not_enough</source>
        <translation>Not enough disk space. Please free some space or choose another folder, then retry.</translation>
    </message>
    <message>
        <source>message_whether_to_exit_installer</source>
        <translation>Do you want to exit the installer?</translation>
    </message>
    <message>
        <source>privacy_cancel</source>
        <translation>Decline</translation>
    </message>
    <message>
        <source>shortcut_uninstall</source>
        <translation>Uninstall %1</translation>
    </message>
    <message>
        <source>title_installer_program_%1</source>
        <translation>%1 Setup</translation>
    </message>
    <message>
        <source>title_privacy</source>
        <translation>License Agreement and Privacy Policy</translation>
    </message>
    <message>
        <source>title_tip</source>
        <translation>Notice</translation>
    </message>
</context>
</TS>
