<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>MainWindow</name>
    <message>
        <source>?</source>
        <translation>?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Kindler Tool</source>
        <translation>Kindler Tool</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Confirm New PIN/Password:</source>
        <translation>Confirm New PIN/Password:</translation>
    </message>
    <message>
        <source>Confirm the new PIN:</source>
        <translation>Confirm the new PIN:</translation>
    </message>
    <message>
        <source>Confirm the new Password:</source>
        <translation>Confirm the new Password:</translation>
    </message>
    <message>
        <source>Enter New PIN/Password:</source>
        <translation>Enter New PIN/Password:</translation>
    </message>
    <message>
        <source>Enter Temporary PIN/Password:</source>
        <translation>Enter Temporary PIN/Password:</translation>
    </message>
    <message>
        <source>Enter a new PIN:</source>
        <translation>Enter a new PIN:</translation>
    </message>
    <message>
        <source>Enter a new Password:</source>
        <translation>Enter a new Password:</translation>
    </message>
    <message>
        <source>If that is the case, click &quot;I agree&quot;. Otherwise, click &quot;Cancel&quot; and contact Zorvak Customer Care</source>
        <translation>If that is the case, click &quot;I agree&quot;. Otherwise, click &quot;Cancel&quot; and contact Zorvak Customer Care.</translation>
    </message>
    <message>
        <source>Initial Text</source>
        <translation>Initial Text</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>MainWindow</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>PIN:</source>
        <translation>PIN:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>Please enter a new PIN and confirm.</source>
        <translation>Please enter a new PIN and confirm.</translation>
    </message>
    <message>
        <source>Please enter a new PIN on the PinPad reader and confirm.</source>
        <translation>Please enter a new PIN on the PinPad reader and confirm.</translation>
    </message>
    <message>
        <source>Please enter a new password below and confirm.</source>
        <translation>Please enter a new password below and confirm.</translation>
    </message>
    <message>
        <source>Please enter your PIN below.</source>
        <translation>Please enter your PIN below.</translation>
    </message>
    <message>
        <source>Please enter your PIN on the PinPad reader.</source>
        <translation>Please enter your PIN on the PinPad reader.</translation>
    </message>
    <message>
        <source>Please enter your password below.</source>
        <translation>Please enter your password below.</translation>
    </message>
    <message>
        <source>Please enter your temporary PIN below.</source>
        <translation>Please enter your temporary PIN below.</translation>
    </message>
    <message>
        <source>Please enter your temporary PIN on the PinPad reader.</source>
        <translation>Please enter your temporary PIN on the PinPad reader.</translation>
    </message>
    <message>
        <source>Please enter your temporary password below.</source>
        <translation>Please enter your temporary password below.</translation>
    </message>
    <message>
        <source>Please verify, without removing your card from the card reader, that the information displayed on your SmartCard corresponds to the information displayed on your screen.</source>
        <translation>Please verify, without removing your card from the card reader, that the information displayed on your SmartCard corresponds to the information displayed on your screen.</translation>
    </message>
    <message>
        <source>Remark: Do not use an obvious PIN such as &quot;123456&quot;. Never write down your PIN.</source>
        <translation>Remark: Do not use an obvious PIN such as &quot;123456&quot;. Never write down your PIN.</translation>
    </message>
    <message>
        <source>Remark: Do not use an obvious password such as &quot;123456&quot;. Never write down your password.</source>
        <translation>Remark: Do not use an obvious password such as &quot;123456&quot;. Never write down your password.</translation>
    </message>
    <message>
        <source>Temporary </source>
        <translation>Temporary </translation>
    </message>
    <message>
        <source>To exit, press cancel on the reader.</source>
        <translation>To exit, press cancel on the reader.</translation>
    </message>
    <message>
        <source>You may use letters, figures and symbols in your password.</source>
        <translation>You may use letters, figures and symbols in your password.</translation>
    </message>
    <message>
        <source>Your PIN must be between 6 and 8 digits long.</source>
        <translation>Your PIN must be between 6 and 8 digits long.</translation>
    </message>
    <message>
        <source>Your PIN must be between 6 and 8 digits long. Only digits are allowed.</source>
        <translation>Your PIN must be between 6 and 8 digits long. Only digits are allowed.</translation>
    </message>
    <message>
        <source>Your password must contain between 6 and 8 characters. The password is not case-sensitive.</source>
        <translation>Your password must contain between 6 and 8 characters. The password is not case-sensitive.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>More info</source>
        <translation>More info</translation>
    </message>
    <message>
        <source>Something went wrong.&lt;br&gt;Click the following link for more information (Error </source>
        <translation>Something went wrong.&lt;br&gt;Click the following link for more information (Error </translation>
    </message>
</context>
<context>
    <name>zorvak::ActivationProcess</name>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Verify the SmartCard</source>
        <translation>Verify the SmartCard</translation>
    </message>
</context>
<context>
    <name>zorvak::StateChangePassword</name>
    <message>
        <source>A technical error prevented us from activating your SmartCard.</source>
        <translation>A technical error prevented us from activating your SmartCard.</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Change Password</translation>
    </message>
    <message>
        <source>Change Pin</source>
        <translation>Change Pin</translation>
    </message>
    <message>
        <source>Click the following link for more information.</source>
        <translation>Click the following link for more information.</translation>
    </message>
    <message>
        <source>Please contact Zorvak Customer Care before trying again</source>
        <translation>Please contact Zorvak Customer Care before trying again</translation>
    </message>
    <message>
        <source>Please try again.</source>
        <translation>Please try again.</translation>
    </message>
    <message>
        <source>Please try again. The PIN must be 6 to 8 digits long.</source>
        <translation>Please try again. The PIN must be 6 to 8 digits long.</translation>
    </message>
    <message>
        <source>Please try again. The PIN must be 6 to 8 digits long. Only digits are allowed.</source>
        <translation>Please try again. The PIN must be 6 to 8 digits long. Only digits are allowed.</translation>
    </message>
    <message>
        <source>Please try again. The password must be 6 to 8 characters long.</source>
        <translation>Please try again. The password must be 6 to 8 characters long.</translation>
    </message>
    <message>
        <source>The PIN is empty or does&apos;t match. Please try again.</source>
        <translation>The PIN is empty or does&apos;t match. Please try again.</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>The operation was cancelled.</translation>
    </message>
    <message>
        <source>The password is empty or doesn&apos;t match. Please try again.</source>
        <translation>The password is empty or doesn&apos;t match. Please try again.</translation>
    </message>
    <message>
        <source>Your PIN could not be modified.</source>
        <translation>Your PIN could not be modified.</translation>
    </message>
    <message>
        <source>Your password could not be modified.</source>
        <translation>Your password could not be modified.</translation>
    </message>
    <message>
        <source>retries left</source>
        <translation>retries left</translation>
    </message>
</context>
<context>
    <name>zorvak::StateCheckConfig</name>
    <message>
        <source>...Please connect reader to your computer...</source>
        <translation>...Please connect reader to your computer...</translation>
    </message>
    <message>
        <source>...Please insert your SmartCard...</source>
        <translation>...Please insert your SmartCard...</translation>
    </message>
    <message>
        <source>Check Configuration</source>
        <translation>Check Configuration</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>The operation was cancelled.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateError</name>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>To retry activating your SmartCard, press &quot;Retry&quot;. To exit, press &quot;Cancel&quot;.</source>
        <translation>To retry activating your SmartCard, press &quot;Retry&quot;. To exit, press &quot;Cancel&quot;.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateIdentify</name>
    <message>
        <source>...Please wait...</source>
        <translation>...Please wait...</translation>
    </message>
    <message>
        <source>/%1</source>
        <translation>/%1</translation>
    </message>
    <message>
        <source>A technical error prevented us from activating your SmartCard.</source>
        <translation>A technical error prevented us from activating your SmartCard.</translation>
    </message>
    <message>
        <source>Click the following link for more information.</source>
        <translation>Click the following link for more information.</translation>
    </message>
    <message>
        <source>Click the following link to request a new SmartCard</source>
        <translation>Click the following link to request a new SmartCard</translation>
    </message>
    <message>
        <source>Identification</source>
        <translation>Identification</translation>
    </message>
    <message>
        <source>Identify</source>
        <translation>Identify</translation>
    </message>
    <message>
        <source>Please contact Zorvak Customer Care before trying again</source>
        <translation>Please contact Zorvak Customer Care before trying again</translation>
    </message>
    <message>
        <source>Retries left: %1</source>
        <translation>Retries left: %1</translation>
    </message>
    <message>
        <source>The PIN is incorrect.</source>
        <translation>The PIN is incorrect.</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>The operation was cancelled.</translation>
    </message>
    <message>
        <source>The password is incorrect.</source>
        <translation>The password is incorrect.</translation>
    </message>
    <message>
        <source>You can now use your SmartCard.</source>
        <translation>You can now use your SmartCard.</translation>
    </message>
    <message>
        <source>You entered the wrong PIN/Password too many times.</source>
        <translation>You entered the wrong PIN/Password too many times.</translation>
    </message>
    <message>
        <source>Your SmartCard is already activated.</source>
        <translation>Your SmartCard is already activated.</translation>
    </message>
    <message>
        <source>Your card has been blocked. You must request a new card.</source>
        <translation>Your card has been blocked. You must request a new card.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateRemoveCard</name>
    <message>
        <source> You have successfully activated your SmartCard!</source>
        <translation> You have successfully activated your SmartCard!</translation>
    </message>
    <message>
        <source>...Please remove your card...</source>
        <translation>...Please remove your card...</translation>
    </message>
    <message>
        <source>Congratulations</source>
        <translation>Congratulations</translation>
    </message>
    <message>
        <source>Remove the SmartCard</source>
        <translation>Remove the SmartCard</translation>
    </message>
</context>
<context>
    <name>zorvak::StateSplashScreen</name>
    <message>
        <source>...Please wait...</source>
        <translation>...Please wait...</translation>
    </message>
    <message>
        <source>Kindler Tool</source>
        <translation>Kindler Tool</translation>
    </message>
</context>
<context>
    <name>zorvak::StateVerifyCardInfo</name>
    <message>
        <source>&lt;b style=&apos;color:red;font-weight:bold&apos;&gt;YOUR CARD IS NOT ACTIVATED!&lt;/b&gt; There was an error.</source>
        <translation>&lt;b style=&apos;color:red;font-weight:bold&apos;&gt;YOUR CARD IS NOT ACTIVATED!&lt;/b&gt; There was an error.</translation>
    </message>
    <message>
        <source>Click the following link for more information</source>
        <translation>Click the following link for more information</translation>
    </message>
    <message>
        <source>I agree</source>
        <translation>I agree</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>The operation was cancelled.</translation>
    </message>
    <message>
        <source>Verify Info</source>
        <translation>Verify Info</translation>
    </message>
    <message>
        <source>Verify the SmartCard</source>
        <translation>Verify the SmartCard</translation>
    </message>
</context>
</TS>
